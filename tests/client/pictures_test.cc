// The pictures of `cogniflux curve` and `cogniflux show --svg/--dot`: which links a network's picture draws,
// the SVG and DOT of real network files (small and 784-128-10), and the curve picture of a lineage. The SVG
// is checked by Python's XML parser and, when installed, rendered by rsvg-convert (tests/client/picture_check.h).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "client/curve_svg.h"
#include "client/network_picture.h"
#include "client/svg_document.h"
#include "tests/client/picture_check.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace client {
namespace {

using picture_check::Has_Text;
using picture_check::Parse_Dot;
using picture_check::Parse_Svg;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A network file of the object library, with the weights its construction draws from `seed`.
std::string Network_File(const test_support::TempDir& dir, std::vector<int> layers, unsigned seed) {
  // The seed has to be set before the network is built, because that is when the weights are
  // drawn.
  srand(seed);
  Server_Network network(0.5, 0.9, int(layers.size()), layers.data());
  // The name comes from the sizes alone, such as "network-2-4-1", so a second network with the
  // same layers in the same directory would overwrite the first.
  std::string name = "network";
  for (const int size : layers) name += "-" + std::to_string(size);
  const std::string path = dir.File(name);
  std::ofstream out(path);
  // The stream is flushed and closed when it goes out of scope at the return, so the caller finds
  // the whole file at the path.
  network.Enregistrement(out);
  return path;
}

// The unnamed stream is destroyed at the end of its statement, which puts the text on disk before
// the path is handed to a parser or renderer.
std::string Saved(const test_support::TempDir& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir.File(name), std::ios::binary) << text;
  return dir.File(name);
}

TEST(DrawnLinksTest, TheStrongestWeakestFirstAndTheEarlierAmongEquals) {
  struct Case {
    std::vector<double> weights;
    size_t limit;
    std::vector<size_t> drawn;
  };
  // The results are indices into the weights. In the third case the strengths are 1, 1, 1 and 0.5
  // with room for two: links 0 and 1 stay, link 2 loses the tie, and the list runs backwards as
  // {1, 0} because the last entry is the strongest, or the earliest among equals.
  const Case cases[] = {
      {{0.5, -2, 1}, 10, {0, 2, 1}},            // every link, by |weight| from the weakest
      {{0.5, -2, 1}, 2, {2, 1}},
      {{1, -1, 1, 0.5}, 2, {1, 0}},             // equal strengths: the first in file order is kept
      {{kNaN, 0.1, -0.2}, 2, {1, 2}},           // NaN counts as 0
      {{3, 2}, 0, {}},
  };
  for (const Case& c : cases) {
    // One source neuron and as many destinations as there are weights, so the layer sizes fit any
    // case.
    NetworkWeights network{{1, int(c.weights.size())}, c.weights};
    EXPECT_EQ(Drawn_Links(network, c.limit), c.drawn);
  }
}

TEST(LinkEndsTest, LinksComePairByPairThenByDestinationThenBySource) {
  // 2 x 3 + 3 x 2 = 12 links. Within a pair the index is destination x sources + source: link 5 is
  // 2 x 2 + 1, so source 1 to destination 2. The second pair starts at 6, and link 11 lies 5 = 1 x
  // 3 + 2 into it, so source 2 to destination 1.
  const NetworkWeights network{{2, 3, 2}, std::vector<double>(12, 1)};
  struct Case {
    size_t link;
    int pair, source, destination;
  };
  const Case cases[] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 0, 1}, {5, 0, 1, 2}, {6, 1, 0, 0}, {8, 1, 2, 0}, {11, 1, 2, 1}};
  for (const Case& c : cases) {
    const LinkEnds ends = Link_Ends(network, c.link);
    EXPECT_EQ(ends.pair, c.pair) << c.link;
    EXPECT_EQ(ends.source, c.source) << c.link;
    EXPECT_EQ(ends.destination, c.destination) << c.link;
  }
}

// gtest builds a new fixture object for each test, so each has its own temporary directory and
// file names cannot clash between tests.
class NetworkPictureTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"cogniflux-pictures"};
};

TEST_F(NetworkPictureTest, ASmallNetworkIsDrawnWholeWithItsWeights) {
  const std::string path = Network_File(dir_, {2, 4, 1}, 7);
  NetworkWeights network;
  std::string error;
  ASSERT_TRUE(Load_Network_Weights(path, &network, &error)) << error;
  EXPECT_EQ(network.layers, (std::vector<int>{2, 4, 1}));
  // 2 x 4 + 4 x 1 = 12: one weight for each link between neighbouring layers and none besides.
  ASSERT_EQ(network.weights.size(), 12u);

  // The title holds characters that have a meaning in XML. The parser gives texts back unescaped,
  // so the label below is compared in its plain form.
  const std::string svg = Saved(dir_, "small.svg", Network_Svg(network, "Network 2-4-1 <test> & \"quotes\""));
  const picture_check::SvgSummary summary = Parse_Svg(svg);
  ASSERT_TRUE(summary.parsed) << summary.error;
  EXPECT_EQ(summary.root, "svg");
  EXPECT_EQ(summary.xmlns, "http://www.w3.org/2000/svg");
  EXPECT_EQ(summary.links, 12);
  // 2 + 4 + 1 = 7, which also means that nothing else in the picture, the legend included, may be
  // drawn as a circle.
  EXPECT_EQ(summary.elements.at("circle"), 7) << "one per neuron";
  for (const char* label : {"Network 2-4-1 <test> & \"quotes\"", "input", "hidden 1", "output", "2 neurons",
                            "1 neuron", "all 12 links drawn", "positive weight", "negative weight"}) {
    EXPECT_TRUE(Has_Text(summary, label)) << label;
  }
  std::string rendered;
  EXPECT_TRUE(picture_check::Renders(svg, dir_.File("small.png"), &rendered)) << rendered;

  // Each link's colour follows its sign.
  const std::string text = Network_Svg(network, "n");
  int negative = 0;
  // Adds 1 for each weight below zero; a weight of exactly 0 does not count as negative.
  for (const double weight : network.weights) negative += weight < 0;
  int red = 0;  // the link lines (they alone have an opacity) in the negative colour
  // Counts text lines, not elements, so it relies on the writer putting each link on a line of its
  // own. Two links on one line would be counted once.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    red += line.find("stroke=\"#c8322d\"") != std::string::npos && line.find("stroke-opacity") != std::string::npos;
  }
  EXPECT_EQ(red, negative);

  // The quotes in this title must be escaped, or they would end the DOT string early.
  const picture_check::DotSummary dot = Parse_Dot(Network_Dot(network, "Network 2-4-1 \"q\""));
  ASSERT_TRUE(dot.well_formed) << dot.error;
  ASSERT_EQ(dot.edges.size(), 12u);
  EXPECT_EQ(dot.nodes.size(), 7u);
  for (const picture_check::DotEdge& edge : dot.edges) {
    // Links run only from a layer to the next one; none skips a layer or leads back.
    EXPECT_EQ(edge.to_layer, edge.from_layer + 1);
    EXPECT_TRUE(dot.nodes.count({edge.from_layer, edge.from_node}) && dot.nodes.count({edge.to_layer, edge.to_node}))
        << "an edge between declared nodes";
  }
}

TEST_F(NetworkPictureTest, ALargeNetworkDrawsItsStrongestLinksInABoundedPicture) {
  const std::string path = Network_File(dir_, {784, 128, 10}, 3);
  NetworkWeights network;
  std::string error;
  ASSERT_TRUE(Load_Network_Weights(path, &network, &error)) << error;
  // 784 x 128 + 128 x 10 = 100352 + 1280 = 101632.
  ASSERT_EQ(network.weights.size(), 101632u);

  // The links drawn are the strongest: none left out is stronger than the weakest drawn.
  const std::vector<size_t> drawn = Drawn_Links(network);
  ASSERT_EQ(drawn.size(), kMaxDrawnLinks);
  std::vector<bool> is_drawn(network.weights.size(), false);
  for (const size_t link : drawn) is_drawn[link] = true;
  // The list runs from the weakest up, so its front is the threshold. This check fails if that
  // order changes.
  const double weakest = std::fabs(network.weights[drawn.front()]);
  for (size_t link = 0; link < network.weights.size(); ++link) {
    if (!is_drawn[link]) {
      // Equal strength is allowed here, since a link that ties with the weakest drawn may be the
      // one left out.
      ASSERT_LE(std::fabs(network.weights[link]), weakest) << link;
    }
  }

  const std::string svg_text = Network_Svg(network, "Network 784-128-10");
  // Over 1500 links this bound comes to 400 bytes a link, and the DOT bound below to 200. Both
  // leave room for the neurons and labels, but not for all 101632 links.
  EXPECT_LT(svg_text.size(), 600'000u);
  const std::string svg = Saved(dir_, "large.svg", svg_text);
  const picture_check::SvgSummary summary = Parse_Svg(svg);
  ASSERT_TRUE(summary.parsed) << summary.error;
  EXPECT_EQ(summary.links, 1500);
  EXPECT_TRUE(Has_Text(summary, "the 1500 strongest of 101632 links drawn"));
  EXPECT_TRUE(Has_Text(summary, "784 neurons"));
  // Only the 10 output neurons are circles.
  EXPECT_EQ(summary.elements.at("circle"), 10) << "the two large layers are bars";
  std::string rendered;
  EXPECT_TRUE(picture_check::Renders(svg, dir_.File("large.png"), &rendered)) << rendered;

  const std::string dot_text = Network_Dot(network, "Network 784-128-10");
  EXPECT_LT(dot_text.size(), 300'000u);
  const picture_check::DotSummary dot = Parse_Dot(dot_text);
  ASSERT_TRUE(dot.well_formed) << dot.error;
  EXPECT_EQ(dot.edges.size(), 1500u);
  for (const picture_check::DotEdge& edge : dot.edges) {
    // Fatal on purpose: with 1500 edges, one undeclared node would otherwise be reported many
    // times over.
    ASSERT_TRUE(dot.nodes.count({edge.from_layer, edge.from_node}) && dot.nodes.count({edge.to_layer, edge.to_node}));
  }
  EXPECT_NE(dot_text.find("the 1500 strongest of 101632 links drawn"), std::string::npos);
}

TEST_F(NetworkPictureTest, ATextLoadsAsItsFileAndWhatDoesNotLoadIsNamed) {
  const std::string path = Network_File(dir_, {3, 2}, 11);
  NetworkWeights from_file;
  NetworkWeights from_text;
  std::string error;
  ASSERT_TRUE(Load_Network_Weights(path, &from_file, &error)) << error;
  ASSERT_TRUE(Network_Weights_From_Text(test_support::ReadWholeFile(path), "generation 0", &from_text, &error))
      << error;
  EXPECT_EQ(from_text.layers, from_file.layers);
  // The doubles can be compared exactly because both networks are read from the same characters.
  EXPECT_EQ(from_text.weights, from_file.weights);

  EXPECT_FALSE(Network_Weights_From_Text("garbage", "generation -1", &from_text, &error));
  // Finding the text at position 0 makes this a prefix check. The label given by the caller must
  // come first, and the reason after the colon is left open.
  EXPECT_EQ(error.rfind("generation -1: not a network file that loads: ", 0), 0u) << error;
  // A directory is given where a file is expected, and it gets a message of its own, not the
  // general one for files that do not load.
  EXPECT_FALSE(Load_Network_Weights(dir_.path(), &from_text, &error));
  EXPECT_EQ(error, dir_.path() + ": is a directory, not a network file");
}

// A lineage with a curve of `points` passes falling from 0.3 to `last_error`, learning all 4 patterns last.
std::string Lineage(int points, double last_error, const std::string& more = "") {
  std::string curve;
  for (int i = 1; i <= points; ++i) {
    // The error falls by a constant factor: the exponent runs from 0 at the first point, giving
    // 0.3, to 1 at the last, giving `last_error`. The max keeps a curve of one point from dividing
    // by zero.
    const double error = 0.3 * std::pow(last_error / 0.3, double(i - 1) / std::max(1, points - 1));
    // Passes go up by 3, so 40 points end at pass 120. The integer division gives at most 2
    // learned before the last point: of 40 points, the 39th has 117 / 40 = 2. to_string writes six
    // decimals, so 3e-5 survives as 0.000030, but a much smaller error would become 0.
    curve += (i > 1 ? "," : "") + std::string("[") + std::to_string(i * 3) + "," + std::to_string(i == points ? 4 : i * 3 / points) + "," + std::to_string(error) + "]";
  }
  // `more` is put straight after "trained", so it must be empty or begin with its own comma.
  return "{\"tolerance\":0.1,\"patterns\":4,\"tolerated_failures\":0,\"origin\":\"trained\"" + more +
         ",\"curve\":[" + curve + "]}";
}

TEST(CurvePictureTest, ALineageWithoutACurveOrWithABadOneIsRefused) {
  struct Case {
    std::string lineage;
    std::string says;
  };
  // A missing curve, a null one and an empty one get the same message. A point must have three or
  // four numbers: two, five, or a string in the third or fourth place are refused.
  const Case cases[] = {
      {"[1]", "not a JSON object"},
      {"{\"tolerance\":0.1}", "has no training curve"},
      {"{\"curve\":null}", "has no training curve"},
      {"{\"curve\":[]}", "has no training curve"},
      {"{\"curve\":[[1,0]]}", "not [pass, learned, error]"},
      {"{\"curve\":[[1,0,\"x\"]]}", "not [pass, learned, error]"},
      {"{\"curve\":[[1,0,0.5,\"x\"]]}", "not [pass, learned, error] or [pass, learned, error, validation error]"},
      {"{\"curve\":[[1,0,0.5,0.5,0.5]]}", "not [pass, learned, error]"},
  };
  for (const Case& c : cases) {
    CurvePicture picture;
    std::string error;
    EXPECT_FALSE(Read_Curve_Picture(c.lineage, &picture, &error)) << c.lineage;
    // Looks for a piece of the message only, so the text around it is free to change.
    EXPECT_NE(error.find(c.says), std::string::npos) << c.lineage << ": " << error;
  }
}

TEST(CurvePictureTest, BothPanelsHaveLabelledAxesAndTheMarks) {
  test_support::TempDir dir("cogniflux-curve");
  struct Case {
    std::string lineage;
    int points;
    std::vector<std::string> texts;
    // Only the case with validation errors overrides this, with 3.
    int lines = 2;  // the error's, the validation error's with one, and the patterns learned
  };
  // The expected texts follow from the lineages: 1000 points end at pass 3000, 40 points at 3
  // passes each give "40 of 120 passes drawn", and the square of the tolerance 0.1 is 0.01. The
  // error falls from 0.3 to 3e-5, a factor of 10000, in the first case and only by 6 in the
  // second.
  const Case cases[] = {
      // Four decades: a logarithmic error axis.
      {Lineage(1000, 3e-5), 1000,
       {"mean squared error (log scale)", "the square of the tolerance 0.1, 0.01", "converged at pass 3000", "1e-05"}},
      // Less than two decades: a linear one; kept at the bound.
      {Lineage(40, 0.05, ",\"stopped_at_bound\":true"), 40,
       {"mean squared error", "stopped at the bound at pass 120", "40 of 120 passes drawn"}},
      // One point, and an imported network without a tolerance.
      {"{\"origin\":\"imported\",\"curve\":[[5,1,0.2]]}", 1, {"last pass 5"}},
      // A learn with validation: its validation error too, and the best pass marked.
      {"{\"tolerance\":0.1,\"patterns\":4,\"origin\":\"trained\",\"best_pass\":2,"
       "\"curve\":[[1,1,0.3,0.4],[2,3,0.2,0.25],[3,4,0.1,0.3]]}",
       3,
       {"red: the training patterns' error; orange: the validation patterns'", "best pass 2, stored",
        "converged at pass 3"},
       3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.front());
    CurvePicture picture;
    picture.title = "Training curve of <generation> 0";
    std::string error;
    ASSERT_TRUE(Read_Curve_Picture(c.lineage, &picture, &error)) << error;
    const std::string svg = Saved(dir, "curve" + std::to_string(++n) + ".svg", Curve_Svg(picture));
    const picture_check::SvgSummary summary = Parse_Svg(svg);
    ASSERT_TRUE(summary.parsed) << summary.error;
    // Each line must have every point of the curve, with none thinned out even at 1000, and a
    // curve of one point still gives its two lines.
    EXPECT_EQ(summary.polyline_points, std::vector<int>(size_t(c.lines), c.points));
    for (const char* axis : {"pass", "patterns learned", "Training curve of <generation> 0"}) {
      EXPECT_TRUE(Has_Text(summary, axis)) << axis;
    }
    for (const std::string& text : c.texts) EXPECT_TRUE(Has_Text(summary, text)) << text;
    std::string rendered;
    EXPECT_TRUE(picture_check::Renders(svg, dir.File("curve.png"), &rendered)) << rendered;
  }
  CurvePicture picture;
  std::string error;
  ASSERT_TRUE(Read_Curve_Picture(Lineage(10, 0.05), &picture, &error));
  // The first 4 is the learned count of the curve's last point, the second the lineage's
  // "patterns".
  EXPECT_TRUE(Has_Text(Parse_Svg(Saved(dir, "end.svg", Curve_Svg(picture))), "training ends at 4 of 4 learned"));
}

TEST(SvgDocumentTest, NumbersAndTextAreWrittenSoAnyTextIsWellFormed) {
  // At most two decimals, with trailing zeros dropped: 0.104 becomes 0.1. A value that rounds to
  // zero loses its minus sign, and NaN is written as 0, since neither belongs in a coordinate.
  const std::pair<double, const char*> numbers[] = {{12.5, "12.5"}, {-3, "-3"}, {1.0 / 3, "0.33"}, {-0.001, "0"},
                                                    {kNaN, "0"},    {100, "100"}, {0.104, "0.1"}};
  for (const auto& [value, text] : numbers) EXPECT_EQ(Svg_Number(value), text) << value;
  // The control character becomes a space, because XML 1.0 does not allow it even as an escaped
  // reference.
  EXPECT_EQ(Xml_Escape("a<b>&\"c\"\x01"), "a&lt;b&gt;&amp;&quot;c&quot; ");

  test_support::TempDir dir("cogniflux-svg");
  SvgDocument svg(100, 50, "<title> & --");
  // XML forbids "--" inside a comment and a "-" right before its end, so this text has both.
  svg.Comment("a -- b -");
  svg.Text(1, 2, std::string("\x02</text>&"));
  const picture_check::SvgSummary summary = Parse_Svg(Saved(dir, "odd.svg", svg.Finish()));
  ASSERT_TRUE(summary.parsed) << summary.error;
  // The closing tag comes back as plain text, with the control character as a space. It is the
  // only entry, so the document's title is not written as a <text> element.
  EXPECT_EQ(summary.texts, (std::vector<std::string>{" </text>&"}));
}

}  // namespace
}  // namespace client
