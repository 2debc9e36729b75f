// The checked reader of the backpropagation network file: every malformed file is a failed load, never a
// crash, an overread or an allocation sized by an unchecked count.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backprop/cogniflux_network.h"
#include "core/configuration.h"
#include "tests/core/scratch_file.h"

namespace {

using namespace std::string_literals;

// The backpropagation network file of the file-format description: layers 2 and 1.
const std::string kExampleFile =
    "8\n2\n2\n1\n3\n2\n"
    "   9\n1 1\n1 0\n"
    "  10\n1 0\n1 0\n"
    "  11\n3 0.75 0.5 0.25\n1 0.046875\n"
    "   6 -0.25    9   11\n"
    "   7 0.375   10   11\n";

// Copies what a test needs from a network that ends with Load; nodes is expected to be 0 after a
// failed load.
struct Load_Result {
  bool ok;
  std::string error;
  int nodes;
};

// Parses the text into a network that starts out unloaded, then checks what holds for either
// outcome, so that callers which only count failures still test the networks that load.
Load_Result Load(const std::string& text) {
  Server_Network network("/nonexistent/cogniflux/never");
  std::istringstream in(text);
  network.Lecture(in);
  Load_Result result{network.Load_Ok(), network.Load_Error(), network.Node_Count()};
  if (result.ok) {
    // A network that loaded has the shape of its layer sizes and can be run.
    int sum = 0;
    // The sum of the layer sizes has to match the nodes really built; Run would otherwise work on
    // a wrong layout.
    for (int l = 0; l < network.Recup_Nombre_Couche(); ++l) sum += network.Recup_NombreNeur_Dans_Couche(l);
    EXPECT_EQ(network.Node_Count(), sum);
    Configuration input(network.Recup_NombreNeur_Dans_Couche(0), 0);
    network.MAJ_Valeur(&input);
    network.Run(0);
  } else {
    // A refused file also leaves the stream in the failed state, so a caller that looks only at
    // the stream notices it.
    EXPECT_TRUE(in.fail());
  }
  return result;
}

TEST(ExampleFileTest, LoadsAndWritesBackByteForByte) {
  // The path does not exist, so the constructor's own load fails and the network is not loaded
  // until Lecture succeeds.
  Server_Network network("/nonexistent/cogniflux/never");
  EXPECT_FALSE(network.Load_Ok());
  std::istringstream in(kExampleFile);
  network.Lecture(in);
  ASSERT_TRUE(network.Load_Ok()) << network.Load_Error();
  EXPECT_EQ(network.Id(), 8);
  EXPECT_EQ(network.Node_At(2)->Id(), 11);
  EXPECT_EQ(network.Node_At(2)->Recup_Valeur(2), 0.25);
  EXPECT_EQ(network.Get_Error(0), 0.046875);
  EXPECT_EQ(network.Link_At(1)->Id(), 7);
  EXPECT_EQ(network.Link_At(1)->Recup_Valeur(0), 0.375);
  // The record holds no previous step, so the link starts with 0.0 there and its first update has
  // no momentum part.
  EXPECT_EQ(network.Link_At(1)->Recup_Valeur(1), 0.0);
  std::ostringstream out;
  network.Enregistrement(out);
  EXPECT_EQ(out.str(), kExampleFile);
}

// The source ids 9 and 10 come from the nodes that the links were connected to. The second number
// of each link's value set is the previous step, 0 after a load.
TEST(ExampleFileTest, DumpOfTheOutputNodeListsWeightAndPreviousStepOfEachLink) {
  Server_Network network("/nonexistent/cogniflux/never");
  std::istringstream in(kExampleFile);
  network.Lecture(in);
  ASSERT_TRUE(network.Load_Ok()) << network.Load_Error();
  std::ostringstream out;
  network.Node_At(2)->Print(out);
  EXPECT_EQ(out.str(),
            "Node ID: 11   Node Name: CFX_NEURONE_SORTIE\n"
            "Value Set: 0.75 0.5 0.25 \n"
            "Error Set: 0.046875 \n"
            "   In Link ID : 6  Link Name: CFX_Liaison  Source Node: 9  Value Set: -0.25 0 \n"
            "   In Link ID : 7  Link Name: CFX_Liaison  Source Node: 10  Value Set: 0.375 0 \n"
            "\n");
}

// Each text breaks one rule of the format, and the expected part of the message shows which check
// stopped it. Without that part, a case could pass because of some other defect in its text.
TEST(MalformedFileTest, EachIsAFailedLoad) {
  struct Case {
    std::string text;
    const char* error_part;
  };
  // These are the valid records of the example on one line; the cases put a changed header before
  // them or a broken record in their place.
  const std::string nodes = "9 1 1 1 0  10 1 0 1 0  11 3 0.75 0.5 0.25 1 0.046875 ";
  const std::string links = "6 -0.25 9 11  7 0.375 10 11";
  // The blanks lengthen the text, so that a wrong count is reported as a disagreement and not
  // hidden by a file too short for it.
  const std::string padding(200, ' ');
  // The size cases sit around the int limit: 46341 x 46341 = 2147488281 links is just above
  // 2147483647, while 30000 x 70000 = 2100000000 fits and fails only because the text is too
  // short. The count 1410065408 is 100000 x 100000 wrapped to 32 bits, so a wrapped product must
  // not pass as a match. Cutting nodes at 40 characters leaves 0.2 of 0.25, still a number, so the
  // error count is the first thing missing. The s suffix keeps the text after the embedded zero
  // byte.
  const Case cases[] = {
      {"", "expected the network id, but the file ends"},
      {" \n\t\n", "expected the network id, but the file ends"},
      {"8\n", "expected the layer count"},
      {"8\n2\n2\n", "layer size 1: expected a layer size, but the file ends"},
      {"8\n2\n2\n1\n", "expected the node count"},
      {"8\n2\n2\n1\n3\n", "expected the link count"},
      {"8 2 2 1 3 2", "too short"},
      {"8 2 2 1 3 2 9 1 1 1 0  10 1 0 1 0  11 3 0.75 0.5", "node record 2: expected a value, but the file ends"},
      {"8 2 2 1 3 2 " + nodes.substr(0, 40), "node record 2: expected the error count, but the file ends"},
      {"8 2 2 1 3 2 " + nodes + "6 -0.25 9 11  7 0.375 10", "link record 1: expected the link's out node id"},
      {"8 2 2 1 4 2 " + nodes + links + padding, "do not agree with the layer sizes"},
      {"8 2 2 1 3 3 " + nodes + links + padding, "do not agree with the layer sizes"},
      {"8 2 2 1 2 2 " + nodes + links, "do not agree with the layer sizes"},
      {"8 1 3 3 0 " + nodes, "at least 2 layers"},
      {"8 0 3 0 " + nodes, "at least 2 layers"},
      {"8 -1 3 0 " + nodes, "at least 2 layers"},
      {"8 2147483647 2 1 3 2", "expected a layer size, but the file ends"},
      {"8 2 0 1 1 0 " + nodes + links, "layer 0 has 0 nodes"},
      {"8 2 2 -5 3 2 " + nodes + links, "layer 1 has -5 nodes"},
      {"8 3 100000 100000 1 200001 1410065408 " + nodes, "more than 2147483647"},
      {"8 2 1000000 2 1000002 2000000 " + nodes + links, "too short"},
      {"8 2 46341 46341 92682 2147488281 " + nodes, "more than 2147483647"},
      {"8 2 30000 70000 100000 2100000000 " + nodes + links, "too short"},
      {"abc 2 2 1 3 2 " + nodes + links, "expected the network id (an integer), found \"abc\""},
      {"8 2 two 1 3 2 " + nodes + links, "layer size 0: expected a layer size (an integer)"},
      {"8 2 2 1 3 2 9 1 0.5x 1 0  10 1 0 1 0  11 3 0.75 0.5 0.25 1 0.046875 " + links, "node record 0"},
      {"8 2 2 1 3 2 " + nodes + "6 w 9 11  7 0.375 10 11", "link record 0: expected the weight (a number)"},
      {"8 2 2 1 3 2 " + nodes + "1.5 -0.25 9 11  7 0.375 10 11", "link record 0: expected the link id"},
      {"8 2 2 1 3 2 9 -1 1 1 0  10 1 0 1 0  11 3 0.75 0.5 0.25 1 0.046875 " + links, "value count is negative"},
      {"8 2 2 1 3 2 9 1 1 -1 0  10 1 0 1 0  11 3 0.75 0.5 0.25 1 0.046875 " + links, "error count is negative"},
      {"8 2 2 1 3 2 9 0 1 0  10 1 0 1 0  11 3 0.75 0.5 0.25 1 0.046875 " + links,
       "node record 0: a NEURONE_EN_ENTREE needs at least 1 values and 1 error terms, the record holds 0 and 1"},
      {"8 2 2 1 3 2 9 1 1 1 0  10 1 0 1 0  11 2 0.75 0.5 1 0.046875 " + links + " 0",
       "node record 2: a CFX_NEURONE_SORTIE needs at least 3 values"},
      {"8 2 2 1 3 2 9 1 1 1 0  10 1 0 1 0  11 3 0.75 0.5 0.25 0 " + links + " 0", "node record 2"},
      {"8 2 2 1 3 2 9 2000000000 1 1 0  10 1 0 1 0  11 3 0.75 0.5 0.25 1 0.046875 " + links, "node record 0"},
      {"8 2 2 1 99999999999 2 " + nodes + links, "out of range"},
      {"8 2 2 1 3 2 9 1 1 1 0  10 1 0\0 1 0  11 3 0.75 0.5 0.25 1 0.046875 "s + links, "node record 1"},
      {"8 2 2 1 3 2 9 1 1 1 0  10 1 0 1 0  11 3 0.75 0.5 0.25 1 0.046875 " + std::string(300, '7') + " " + links,
       "more than 256 characters"},
  };
  for (const Case& c : cases) {
    Load_Result result = Load(c.text);
    EXPECT_FALSE(result.ok) << c.text;
    // A failure in a late record must not leave the nodes of the earlier records behind.
    EXPECT_EQ(result.nodes, 0) << c.text;
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << c.text << "\n  => " << result.error;
  }
}

TEST(MalformedFileTest, EveryTruncatedPrefixFailsUntilTheLastTokenBegins) {
  // Only the last token (the out node id of the last link, which the reader drops) may be cut short.
  const std::size_t last_token = kExampleFile.find_last_of(' ') + 1;
  // At length last_token the text ends with the blank before the final 11 and fails; one character
  // more gives the id 1, which is enough because that id is not used. The loop stops before the
  // full text, so the longest prefix lacks only the final newline.
  for (std::size_t length = 0; length < kExampleFile.size(); ++length) {
    Load_Result result = Load(kExampleFile.substr(0, length));
    EXPECT_EQ(result.ok, length > last_token) << length << ": " << result.error;
  }
}

// Some replacements still give a valid file, for example another digit in a weight, so the test
// asks only for some failures. The checks inside Load cover both outcomes at every position.
TEST(MalformedFileTest, FlippedBytesNeverCrash) {
  const char replacements[] = {'x', '9', '0', '-', '.', ' ', '\n', '\0', 'e', '+', '5'};
  int failed = 0;
  for (std::size_t i = 0; i < kExampleFile.size(); ++i) {
    for (char c : replacements) {
      std::string text = kExampleFile;
      // Replacing a byte by itself would leave the file unchanged and test nothing.
      if (text[i] == c) continue;
      text[i] = c;
      if (!Load(text).ok) ++failed;
    }
  }
  EXPECT_GT(failed, 0);
}

TEST(MalformedFileTest, RandomCorruptionsNeverCrash) {
  // The fixed seed makes each run produce the same 2000 texts, so a failure can be repeated.
  std::mt19937 generator(1234);
  std::string valid;
  {
    Server_Network network(0.5, 0.9, 3, std::vector<int>{2, 3, 1}.data());
    std::ostringstream out;
    network.Enregistrement(out);
    valid = out.str();
  }
  const std::string alphabet = "0123456789-+.eEinfa \n\t\r";
  for (int round = 0; round < 2000; ++round) {
    std::string text = valid;
    int edits = 1 + static_cast<int>(generator() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = generator() % text.size();
      // The three edits overwrite, delete and insert. A deletion may ask for more characters than
      // remain, and erase then stops at the end of the text.
      switch (generator() % 3) {
        case 0: text[at] = alphabet[generator() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + generator() % 8); break;
        default: text.insert(at, 1, alphabet[generator() % alphabet.size()]); break;
      }
      // An empty text would make the next edit take a remainder by zero.
      if (text.empty()) text = "0";
    }
    Server_Network network("/nonexistent/cogniflux/never");
    std::istringstream in(text);
    network.Lecture(in);
    // An edit inside a weight can leave a loadable file; that network is run as well, so that
    // damage to its structure would show.
    if (network.Load_Ok()) {
      ASSERT_EQ(network.Node_Count(), 6);
      Configuration input(2, 1, 0, 1.0, 0.0, 0.0);
      network.MAJ_Valeur(&input);
      network.Run(0);
    }
  }
}

// A bad file is reported through Load_Ok and Load_Error, whereas wrong layer sizes given to a
// constructor abort the process.
TEST(MalformedFileTest, FileNameConstructorReportsMissingAndMalformedFiles) {
  Server_Network missing("/nonexistent/cogniflux/network");
  EXPECT_FALSE(missing.Load_Ok());
  EXPECT_EQ(missing.Load_Error(), "cannot open the network file \"/nonexistent/cogniflux/network\"");

  Scratch_File file("malformed");
  {
    std::ofstream out(file.Name());
    // Forty characters end in the blanks before id 11: both input records are whole and the output
    // record is missing. The closing brace destroys the stream, which writes the text out before
    // the network opens the file.
    out << kExampleFile.substr(0, 40);
  }
  Server_Network short_file(file.Name().c_str());
  EXPECT_FALSE(short_file.Load_Ok());
  EXPECT_NE(short_file.Load_Error().find("node record"), std::string::npos) << short_file.Load_Error();
  // The base class reads the same format by file name and has to refuse the same file.
  Reseau_Backpropagation plain(file.Name().c_str());
  EXPECT_FALSE(plain.Load_Ok());

  // A later good load into the same network clears the report.
  std::istringstream good(kExampleFile);
  short_file.Lecture(good);
  EXPECT_TRUE(short_file.Load_Ok()) << short_file.Load_Error();
}

}  // namespace
