// The flat forward pass against the object network: a network saved to a file, loaded by the object loader
// and run with Run, and read by Flat_Network straight from the same file, must give the same output bits for
// every input vector; and the flat reader must accept exactly the texts the object loader accepts.
#include "backprop/flat_network.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "core/configuration.h"
#include "core/lien_sur_un_reseau.h"
#include "core/random.h"

namespace {

struct Shape_Case {
  const char* name;
  std::vector<int> layers;
  double input_scale;   // inputs are uniform in [-scale, scale]
  double weight_scale;  // weights are the drawn ones times this
  unsigned seed;
};

void PrintTo(const Shape_Case& c, std::ostream* out) { *out << c.name; }

std::string Network_Text(const Shape_Case& c) {
  std::vector<int> sizes = c.layers;
  std::lock_guard<std::mutex> lock(Random_Mutex());
  std::srand(c.seed);
  Server_Network network(0.25, 0.5, static_cast<int>(sizes.size()), sizes.data());
  for (int m = 0; m < network.Link_Count(); ++m) {
    Lien_Sur_Un_Reseau* link = network.Link_At(m);
    link->MAJ_Valeur(link->Recup_Valeur(0) * c.weight_scale, 0);
  }
  std::ostringstream out;
  network.Enregistrement(out);
  return out.str();
}

// The object loader on a text: a default-built network replaced by the text, as a file load replaces it.
std::unique_ptr<Server_Network> Object_Load(const std::string& text) {
  int sizes[] = {1, 1};
  std::lock_guard<std::mutex> lock(Random_Mutex());
  auto network = std::make_unique<Server_Network>(0.1, 0.1, 2, sizes);
  std::istringstream in(text);
  network->Lecture(in);
  return network;
}

std::vector<double> Inputs(int width, int count, double scale, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-scale, scale);
  std::vector<double> inputs(std::size_t(width) * std::size_t(count));
  for (double& x : inputs) x = value(rng);
  return inputs;
}

// The object network's outputs for each vector, one after another.
std::vector<double> Object_Run(Server_Network& network, const std::vector<double>& inputs, int count) {
  const int n_in = network.Recup_NombreNeur_Dans_Couche(0);
  const int n_out = network.Recup_NombreNeur_Dans_Couche(network.Recup_Nombre_Couche() - 1);
  std::vector<double> outputs;
  for (int k = 0; k < count; ++k) {
    Configuration pattern(n_in, n_out, k + 1, const_cast<double*>(inputs.data()) + std::size_t(k) * n_in);
    network.MAJ_Valeur(&pattern);
    network.Run(0);
    for (int j = 0; j < n_out; ++j) outputs.push_back(network.Recup_Valeur(j));
  }
  return outputs;
}

// Empty when both hold the same bits; else the first place that differs.
std::string First_Bit_Difference(const std::vector<double>& expected, const std::vector<double>& actual) {
  if (expected.size() != actual.size()) return "the sizes differ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(expected[i]) != std::bit_cast<std::uint64_t>(actual[i])) {
      std::ostringstream out;
      out.precision(17);
      out << "output " << i << ": object " << expected[i] << ", flat " << actual[i];
      return out.str();
    }
  }
  return "";
}

class Flat_Pass : public testing::TestWithParam<Shape_Case> {};

TEST_P(Flat_Pass, GivesTheObjectNetworksBits) {
  const Shape_Case& c = GetParam();
  const std::string text = Network_Text(c);
  auto object = Object_Load(text);
  ASSERT_TRUE(object->Load_Ok()) << object->Load_Error();
  Flat_Network from_text;
  ASSERT_TRUE(Flat_Network::From_Text(text, &from_text));
  const Flat_Network from_network = Flat_Network::From_Network(*object);
  ASSERT_EQ(from_text.Layer_Sizes(), c.layers);

  const int count = 40;
  const std::vector<double> inputs = Inputs(c.layers.front(), count, c.input_scale, c.seed + 1);
  const std::vector<double> expected = Object_Run(*object, inputs, count);
  for (int threads : {1, 4}) {
    std::vector<double> flat(expected.size());
    EXPECT_EQ(from_text.Run_Many(inputs.data(), count, flat.data(), threads, nullptr), 0);
    EXPECT_EQ(First_Bit_Difference(expected, flat), "") << threads << " threads";
    std::vector<double> copied(expected.size());
    from_network.Run_Many(inputs.data(), count, copied.data(), threads, nullptr);
    EXPECT_EQ(First_Bit_Difference(expected, copied), "") << threads << " threads, from the objects";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Flat_Pass,
    testing::Values(Shape_Case{"one_one", {1, 1}, 1.0, 1.0, 1}, Shape_Case{"xor_shape", {2, 4, 1}, 1.0, 1.0, 3},
                    Shape_Case{"no_hidden_layer", {7, 3}, 1.0, 1.0, 4},
                    Shape_Case{"widths_not_multiples_of_four", {5, 7, 3}, 1.0, 1.0, 5},
                    Shape_Case{"wide_rows_and_tails", {13, 17, 11}, 1.0, 1.0, 7},
                    Shape_Case{"one_wide_middle", {8, 1, 8}, 1.0, 1.0, 8},
                    Shape_Case{"four_hidden_one_wide", {4, 1, 4, 1, 4, 1}, 1.0, 1.0, 12},
                    Shape_Case{"four_hidden", {3, 9, 5, 6, 7, 2}, 1.0, 1.0, 11},
                    Shape_Case{"digits_shape", {64, 32, 10}, 1.0, 1.0, 13},
                    Shape_Case{"large_first_pair", {400, 90, 3}, 1.0, 1.0, 19},
                    Shape_Case{"saturated_sigmoids", {4, 6, 3}, 1e3, 1.0, 14},
                    Shape_Case{"infinite_sums", {1, 3, 2}, 1e300, 1e10, 18},
                    Shape_Case{"images_one_hidden", {784, 128, 10}, 1.0, 0.1, 31},
                    Shape_Case{"images_two_hidden", {784, 512, 256, 10}, 1.0, 0.1, 32}),
    [](const testing::TestParamInfo<Shape_Case>& info) { return std::string(info.param.name); });

// A NaN weight makes NaN outputs, whose sign depends on the object path's operand order: the run says so.
TEST(Flat_Network_Nan, RunsWithANanOutputAreReported) {
  std::string text = Network_Text({"nan", {3, 4, 2}, 1.0, 1.0, 21});
  auto object = Object_Load(text);
  object->Link_At(5)->MAJ_Valeur(std::numeric_limits<double>::quiet_NaN(), 0);
  const Flat_Network flat = Flat_Network::From_Network(*object);
  const std::vector<double> inputs = Inputs(3, 3, 1.0, 5);
  std::vector<double> outputs(6);
  std::vector<int> nan_runs;
  EXPECT_EQ(flat.Run_Many(inputs.data(), 3, outputs.data(), 2, &nan_runs), 3);
  EXPECT_EQ(nan_runs, (std::vector<int>{0, 1, 2}));
}

// Each edit of a good text, and whether the object loader then accepts it; the flat reader must agree, and
// read the same weights when it accepts.
struct Text_Edit {
  const char* name;
  std::string from;  // replaced at its first place in the text ("" appends `to`)
  std::string to;
  bool last = false;  // replaced at its last place instead
};

void PrintTo(const Text_Edit& e, std::ostream* out) { *out << e.name; }

class Flat_Reader : public testing::TestWithParam<Text_Edit> {};

TEST_P(Flat_Reader, AcceptsWhatTheObjectLoaderAccepts) {
  const Text_Edit& edit = GetParam();
  const std::string good = Network_Text({"good", {3, 2, 2}, 1.0, 1.0, 41});
  std::string text = good;
  if (edit.from.empty()) {
    text += edit.to;
  } else {
    const std::size_t at = edit.last ? text.rfind(edit.from) : text.find(edit.from);
    ASSERT_NE(at, std::string::npos) << edit.from;
    text.replace(at, edit.from.size(), edit.to);
  }
  auto object = Object_Load(text);
  Flat_Network flat;
  ASSERT_EQ(Flat_Network::From_Text(text, &flat), object->Load_Ok()) << object->Load_Error();
  if (!object->Load_Ok()) return;
  const std::vector<double> inputs = Inputs(3, 5, 1.0, 7);
  std::vector<double> outputs(10);
  flat.Run_Many(inputs.data(), 5, outputs.data(), 1, nullptr);
  EXPECT_EQ(First_Bit_Difference(Object_Run(*object, inputs, 5), outputs), "");
}

INSTANTIATE_TEST_SUITE_P(
    Edits, Flat_Reader,
    testing::Values(Text_Edit{"unchanged", "", ""}, Text_Edit{"trailing_text", "", "trailing words\n"},
                    Text_Edit{"one_layer", "\n3\n3\n2\n2\n", "\n1\n3\n"},
                    Text_Edit{"zero_size_layer", "\n3\n3\n2\n2\n", "\n3\n3\n0\n2\n"},
                    Text_Edit{"counts_disagree", "\n7\n10\n", "\n7\n9\n"},
                    Text_Edit{"negative_count", "\n7\n10\n", "\n-7\n10\n"},
                    Text_Edit{"layer_size_not_a_number", "\n3\n3\n2\n", "\n3\nthree\n2\n"},
                    Text_Edit{"id_not_a_number", "", ""}, Text_Edit{"too_short", "\n7\n10\n", "\n7000\n10\n"},
                    Text_Edit{"input_node_without_errors", " 0\n", " -1\n"},
                    Text_Edit{"weight_not_a_number", ".", "x", true}),
    [](const testing::TestParamInfo<Text_Edit>& info) { return std::string(info.param.name); });

TEST(Flat_Reader_Text, EndsEarlyLikeTheObjectLoader) {
  const std::string good = Network_Text({"good", {3, 2, 2}, 1.0, 1.0, 42});
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    const std::string text = good.substr(0, cut);
    auto object = Object_Load(text);
    Flat_Network flat;
    EXPECT_EQ(Flat_Network::From_Text(text, &flat), object->Load_Ok()) << "cut at " << cut;
  }
}

TEST(Flat_Reader_File, AMissingFileIsRefused) {
  Flat_Network flat;
  EXPECT_FALSE(Flat_Network::From_File("/nonexistent/network", &flat));
}

}  // namespace
