// The clients of docs/dbus-api.md ("Call it from your language"), each run as a user runs it against the real
// server on the test program's private bus: the busctl and gdbus lines, the Python client on jeepney, the GJS
// client on Gio.DBusProxy and the C client that gdbus-codegen's proxy is built into. Each learns XOR
// (2-4-1) with LearnAndWait and thinks its four rows; the outputs must round to 0 1 1 0 and the network be
// stored. A client whose tool is not installed is skipped, saying which package installs it (ctest reports it
// as skipped).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/server_fixture.h"

namespace e2e {
namespace {

struct Client {
  const char* name;
  // A shell line that succeeds when what the client needs is installed, and the package(s) that install it.
  const char* probe;
  const char* missing;
  // The shell line that runs the client; %s stands for a scratch directory of the test's own.
  const char* command;
  // The outputs are the numbers after the last occurrence of this in what the client printed.
  const char* outputs_after;
  // The program's file, shown whole in the document; none for the shell lines, which the document shows.
  const char* file = nullptr;
};

// The start of every busctl and gdbus line of the document.
#define COGNIFLUX_BUSCTL \
  "busctl --user call org.cogniflux.Cogniflux1 /org/cogniflux/Cogniflux1 org.cogniflux.Cogniflux1 "
#define COGNIFLUX_GDBUS \
  "gdbus call --session --dest org.cogniflux.Cogniflux1 --object-path /org/cogniflux/Cogniflux1 "

const Client kClients[] = {
    // The busctl learn and think lines of the Examples section, one after the other.
    {"Busctl", "command -v busctl", "systemd",
     COGNIFLUX_BUSCTL "LearnAndWait 'sa{sv}adad' application/x-vnd.example 5 layers au 3 2 4 1 learning_rate d 0.5 "
                      "momentum d 0.9 tolerance d 0.1 seed u 42 8 0 0 0 1 1 0 1 1 4 0 1 1 0 && "
     COGNIFLUX_BUSCTL "Think siad application/x-vnd.example 0 8 0 0 0 1 1 0 1 1",
     "ad 4 "},
    // The gdbus learn line of "Call it from your language", then the think line of the Examples section.
    {"Gdbus", "command -v gdbus", "libglib2.0-bin",
     COGNIFLUX_GDBUS "--timeout 600 --method org.cogniflux.Cogniflux1.LearnAndWait application/x-vnd.example "
                     "\"{'layers': <[uint32 2, 4, 1]>, 'learning_rate': <0.5>, 'momentum': <0.9>, 'tolerance': <0.1>,\n"
                     "      'seed': <uint32 42>}\" '[0.0, 0, 0, 1, 1, 0, 1, 1]' '[0.0, 1, 1, 0]' && "
     COGNIFLUX_GDBUS "--method org.cogniflux.Cogniflux1.Think application/x-vnd.example 0 '[0.0, 0, 0, 1, 1, 0, 1, 1]'",
     "(["},
    {"Python", "/usr/bin/python3 -c 'import jeepney'", "python3-jeepney",
     "/usr/bin/python3 " COGNIFLUX_EXAMPLES "/python/xor_client.py", " passes\n",
     COGNIFLUX_EXAMPLES "/python/xor_client.py"},
    {"Gjs", "command -v gjs", "gjs", "gjs " COGNIFLUX_EXAMPLES "/gjs/xor-client.js", " passes\n",
     COGNIFLUX_EXAMPLES "/gjs/xor-client.js"},
    {"GdbusCodegen", "command -v gdbus-codegen && command -v cc && pkg-config --exists gio-2.0",
     "libglib2.0-dev-bin, libglib2.0-dev and a C compiler",
     "sh " COGNIFLUX_EXAMPLES "/gdbus-codegen/build.sh %s && %s/xor-client", " passes\n",
     COGNIFLUX_EXAMPLES "/gdbus-codegen/xor_client.c"},
};

// The test's name shows the client, not its bytes.
void PrintTo(const Client& client, std::ostream* os) { *os << client.name; }

std::string Expand(const std::string& command, const std::string& directory) {
  std::string expanded;
  for (size_t k = 0; k < command.size(); ++k) {
    if (command.compare(k, 2, "%s") == 0) {
      expanded += directory;
      ++k;
    } else {
      expanded += command[k];
    }
  }
  return expanded;
}

// The numbers of `text`, read one after the other, skipping the separators of the tools' prints.
std::vector<double> Numbers(const std::string& text) {
  std::vector<double> numbers;
  const char* at = text.c_str();
  while (*at != '\0') {
    if (std::strchr(" ,\t\n[]()", *at) != nullptr) {
      ++at;
      continue;
    }
    char* end = nullptr;
    const double value = std::strtod(at, &end);
    if (end == at) break;
    numbers.push_back(value);
    at = end;
  }
  return numbers;
}

class TypedClientTest : public ServerTest, public ::testing::WithParamInterface<Client> {};

TEST_P(TypedClientTest, LearnsXorAndThinksItsFourRows) {
  const Client& client = GetParam();
  int status = -1;
  Shell(client.probe, &status);
  if (status != 0) {
    GTEST_SKIP() << client.name << " client: " << client.missing
                 << " is missing (scripts/install-deps.sh --all installs it)";
  }

  test_support::TempDir scratch("cogniflux-client");
  const std::string output = Shell(Expand(client.command, scratch.path()), &status);
  ASSERT_EQ(status, 0) << output;
  const size_t outputs = output.rfind(client.outputs_after);
  ASSERT_NE(outputs, std::string::npos) << output;
  std::vector<long> rounded;
  for (double value : Numbers(output.substr(outputs + std::strlen(client.outputs_after)))) {
    rounded.push_back(std::lround(value));
  }
  EXPECT_EQ(rounded, (std::vector<long>{0, 1, 1, 0})) << output;
  EXPECT_EQ(Files_Of("application/x-vnd.example").size(), 1u);
}

// What the test runs is what docs/dbus-api.md shows: each program's file whole, each shell line as it is once
// its continuations (a backslash that ends a line) are joined.
TEST_P(TypedClientTest, TheDocumentShowsItAsItRuns) {
  const Client& client = GetParam();
  const std::string document = test_support::ReadWholeFile(COGNIFLUX_EXAMPLES "/../docs/dbus-api.md");
  ASSERT_FALSE(document.empty());
  if (client.file != nullptr) {
    const std::string program = test_support::ReadWholeFile(client.file);
    ASSERT_FALSE(program.empty()) << client.file;
    EXPECT_NE(document.find(program), std::string::npos) << client.file << " is not shown as it is";
    return;
  }
  std::string joined;
  for (size_t k = 0; k < document.size(); ++k) {
    if (document.compare(k, 2, "\\\n") == 0) {
      for (k += 2; k < document.size() && document[k] == ' ';) ++k;
      --k;
    } else {
      joined += document[k];
    }
  }
  const std::string command = client.command;
  for (size_t from = 0; from < command.size();) {
    const size_t to = std::min(command.find(" && ", from), command.size());
    const std::string line = command.substr(from, to - from);
    EXPECT_NE(joined.find(line), std::string::npos) << "not in the document: " << line;
    from = to + 4;
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, TypedClientTest, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<Client>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
