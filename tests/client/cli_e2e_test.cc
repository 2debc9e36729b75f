// The real `cogniflux` binary against the real server, each test on a private bus of its own with a server on
// a temporary data directory: learning and thinking from both data formats, exit statuses, bad data, a missing
// or silent server, two clients under one signature, progress reports, and the same network from the command
// line as from a request built by hand; cancelling a learn from another process or by an interrupt, and the
// server's status.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/application.h"
#include "platform/bus_name.h"
#include "platform/list.h"
#include "platform/message.h"
#include "platform/messenger.h"
#include "platform/roster.h"
#include "platform/bus_call.h"
#include "platform/bus_object.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"
#include "tests/client/picture_check.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::ChildOptions;
using test_support::ChildProcess;

const std::string kCli = COGNIFLUX_CLI;
const std::string kServer = COGNIFLUX_SERVER;
const std::string kData = COGNIFLUX_EXAMPLES_DATA;  // examples/data of the source tree
const std::string kCompletion = COGNIFLUX_COMPLETION;  // the bash completion of dist/

// Every command of these tests is bounded: the training is small and --max-passes is set.
const std::vector<std::string> kXorLearn = {"learn", "--layers",    "2,4,1", "--learning-rate", "0.5", "--momentum",
                                            "0.9",   "--tolerance", "0.1",   "--seed",          "42",  "--max-passes",
                                            "100000"};
// The circle of ring.csv with the constant input; three labels are wrong, so it ends only by tolerating them.
// A learn that would run for ever: one hidden neuron cannot learn XOR, and the passes are not limited.
const std::vector<std::string> kEndlessLearn = {"learn", "--layers",    "2,1,1", "--learning-rate", "0.5", "--momentum",
                                                "0.9",   "--tolerance", "0.01",  "--seed",          "3"};
// The first layer of 3 is the two input columns of ring.csv plus the constant input that
// --bias-input adds. The tests append --tolerated-failures 3 themselves, one for each wrong label,
// and without it the bound of 20000 passes is what ends the training.
const std::vector<std::string> kRingLearn = {"learn", "--layers",    "3,8,1", "--learning-rate", "0.5", "--momentum",
                                             "0.9",   "--tolerance", "0.4",   "--seed",          "1",   "--max-passes",
                                             "20000", "--bias-input"};

// Takes the first list by value, so the shared constant lists stay as they are. The additions go
// to the end, which is where the tests put the path of the data file.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A network file of the store (its sidecars, temporaries and lost+found are not).
bool Is_Network_Name(const char* name) {
  // The digit test drops ".", "..", "lost+found" and an empty name. The test below drops names
  // that start with a digit but carry a suffix, such as "17.tmp" or "17+x", while "17" passes.
  if (*name < '0' || *name > '9') return false;
  return std::strchr(name, '.') == nullptr && std::strchr(name, '+') == nullptr;
}

std::string BusName(const char* signature) {
  std::string name;
  // EXPECT is used here because ASSERT needs a function that returns void. On failure the test is
  // marked as failed and goes on with whatever the name holds.
  EXPECT_EQ(bus_name_for_signature(signature, &name), B_OK);
  return name;
}

// The learn request of kXorLearn on xor.data, built field by field without the client's code.
BMessage XorRequestByHand(const char* signature) {
  BMessage request(protocol::kLearnRequest);
  request.AddString(protocol::kSignatureApp, signature);
  request.AddDouble(protocol::kLearningRate, 0.5);
  request.AddDouble(protocol::kMomentumTerm, 0.9);
  request.AddDouble(protocol::kTolerance, 0.1);
  // The layer sizes are repeated values of one field, so the order in which they are added is the
  // order of the layers, from input to output.
  for (int32 size : {2, 4, 1}) request.AddInt32(protocol::kNeuronsInLayer, size);
  const double inputs[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  const double targets[4] = {0, 1, 1, 0};
  // Pattern p is spread over two fields and held together by its index: entry p of the inputs
  // belongs to entry p of the targets. Each entry is a raw block of doubles, two for the inputs
  // and one for the target.
  for (int p = 0; p < 4; ++p) {
    request.AddData(protocol::kInputValues, B_DOUBLE_TYPE, inputs[p], sizeof inputs[p], false);
    request.AddData(protocol::kOutputValues, B_DOUBLE_TYPE, &targets[p], sizeof targets[p], false);
  }
  // The seed and the bound repeat those of kXorLearn, as do the rates and the tolerance above. A
  // change to one side alone would make the byte comparison of the stored networks fail.
  request.AddInt32(protocol::kRandomSeed, 42);
  request.AddInt32(protocol::kMaxPasses, 100000);
  return request;
}

struct CliRun {
  ChildProcess::Status status;
  std::string out;
  std::string err;
  // A command that did not exit by itself, for example one ended by a signal, gives -1, which is
  // equal to none of the exit statuses the tests expect.
  int Exit() const { return status.exited ? status.exit_code : -1; }
};

// The newline that ends a line is dropped and adds no empty line after it: "OK\n" gives one line,
// "a\n\nb" gives three and an empty text gives none. Tests that call front() or back() on the
// result therefore check first that it holds something.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty fields between separators are kept, but one after a final separator is not: "a,,b" gives
// three fields and "a," gives one. Leading blanks also count when the separator is a blank, so
// callers strip an indentation before they split.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
  return fields;
}

// A client application of the test process itself, for requests built by hand: it runs its loop on a thread
// of its own and queues every message it receives.
class TestClient : public BApplication {
 public:
  explicit TestClient(const char* signature) : BApplication(signature) {}
  ~TestClient() override { Stop(); }  // a derived class that overrides a hook stops the loop in its own destructor

  void Start() {
    // The loop gets a thread of its own so that the test's thread is free to run commands and to
    // block in WaitFor.
    loop_ = std::thread([this] { Run(); });
  }
  void Stop() {
    // The joinable test lets Stop run twice, once from a derived destructor and again from this
    // class's, and makes it harmless for a client that was not started. After the join no handler
    // is running, so the members the handlers use can be destroyed.
    if (loop_.joinable()) {
      Quit();
      loop_.join();
    }
  }
  void MessageReceived(BMessage* message) override {
    if (on_message_) on_message_(message);
    // The lock starts after the hook has run, so a slow hook does not block a test that is
    // searching the queue. The queue keeps a copy of the message, which stays usable after this
    // handler has returned.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(*message);
    arrived_.notify_all();
  }
  // The first received message whose what-code is one of `whats`, removed from the queue.
  bool WaitFor(const std::vector<uint32>& whats, milliseconds timeout, BMessage* out) {
    // The search covers the whole queue, so a message that came before this call counts too, and
    // messages of other kinds stay queued for later calls. On a timeout the result is false and
    // the output message is left as it was.
    std::unique_lock<std::mutex> lock(mutex_);
    auto find = [&] {
      return std::find_if(received_.begin(), received_.end(), [&](const BMessage& m) {
        return std::find(whats.begin(), whats.end(), m.what) != whats.end();
      });
    };
    if (!arrived_.wait_for(lock, timeout, [&] { return find() != received_.end(); })) return false;
    // wait_for returns with the lock held, so the queue is the same one the condition was checked
    // on and this second search finds the same message.
    auto it = find();
    *out = *it;
    received_.erase(it);
    return true;
  }
  std::function<void(BMessage*)> on_message_;  // runs on the loop thread first

 private:
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<BMessage> received_;
};

class CliTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test's body from running, so no command is tried without
  // the private bus.
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }

  void TearDown() override {
    // Some tests start no server and others have already made it quit, so the signal goes only to
    // a server that is still running. The wait gives it up to ten seconds to end before the
    // fixture's directory and bus go away.
    if (server_ && server_->Running()) {
      server_->Signal(SIGTERM);
      server_->Wait(seconds(10));
    }
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->Stderr();
  }

  void StartServer(const std::vector<std::string>& options = {}) {
    server_ = std::make_unique<ChildProcess>();
    std::string error;
    std::vector<std::string> args = {"--data-dir", work_.File("data")};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(server_->Start(kServer, args, {}, &error)) << error;
    ASSERT_TRUE(bus_.WaitForName(BusName(protocol::kServerSignature), seconds(20))) << server_->Stderr();
  }

  // Returns while the command is still running, for tests that signal it or act on the bus in the
  // meantime; the others go through Cli. The working directory is the test's own, so a relative
  // path such as "out.svg" ends up there and not in the source tree.
  std::unique_ptr<ChildProcess> StartCli(const std::vector<std::string>& args) {
    auto child = std::make_unique<ChildProcess>();
    std::string error;
    EXPECT_TRUE(child->Start(kCli, args, {.env = {}, .unset_env = {}, .working_directory = work_.path()}, &error))
        << error;
    return child;
  }

  static CliRun Finish(ChildProcess& child) {
    CliRun run;
    // The output is collected after the wait, so it holds everything a finished command wrote. The
    // limit of 60 seconds turns a hanging client into a failed test that shows the client's last
    // words.
    run.status = child.Wait(seconds(60));
    run.out = child.Stdout();
    run.err = child.Stderr();
    EXPECT_FALSE(run.status.timed_out) << "cogniflux hung: " << run.err;
    return run;
  }

  // The child returned by StartCli is a temporary that lives until the end of this full
  // expression, so it outlasts the whole of Finish.
  CliRun Cli(const std::vector<std::string>& args) { return Finish(*StartCli(args)); }

  // Through the shell, for standard input.
  CliRun Shell(const std::string& command) {
    ChildProcess child;
    // The client's path travels in the environment, and the commands write it as "$CLI" in quotes.
    // A blank in the path therefore does not split it.
    EXPECT_TRUE(child.Start("/bin/sh", {"-c", command},
                            {.env = {{"CLI", kCli}}, .unset_env = {}, .working_directory = work_.path()}));
    return Finish(child);
  }

  std::string Write(const std::string& name, const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the path is handed to a command.
    std::ofstream(work_.File(name), std::ios::binary) << content;
    return work_.File(name);
  }

  // The contents of the network files in the store, ordered by name.
  std::vector<std::string> NetworkFiles() {
    // The store lies below the directory given to the server as --data-dir. If it does not exist,
    // opendir fails and the result is empty, so a check that nothing was stored also holds before
    // the store has been created.
    const std::string dir = work_.File("data/home/config/settings/cogniflux");
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (Is_Network_Name(e->d_name)) names.push_back(e->d_name);
      }
      closedir(d);
    }
    // readdir gives names in no fixed order. They are sorted as text, so "10" comes before "9";
    // the tests compare contents that should all be equal and do not read an age out of a
    // position.
    std::sort(names.begin(), names.end());
    std::vector<std::string> contents;
    for (const std::string& name : names) contents.push_back(test_support::ReadWholeFile(dir + "/" + name));
    return contents;
  }

  // Meant for a store that holds one network: with several, the one readdir gives last wins. The
  // result is empty when there is none, which callers can check before they use the path.
  std::string NetworkFilePath() {
    const std::string dir = work_.File("data/home/config/settings/cogniflux");
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (Is_Network_Name(e->d_name)) found = dir + "/" + e->d_name;
      }
      closedir(d);
    }
    return found;
  }

  // Members are destroyed in the reverse of this order: the server's process handle first, then
  // its data directory, then the bus. Keep the server last, since it uses the other two.
  test_support::PrivateBus bus_;
  test_support::TempDir work_{"cogniflux-cli-test"};
  std::unique_ptr<ChildProcess> server_;
};

// Checks the think output of a network trained on XOR: one line per input, the two inputs as given, then an
// output on the right side of 0.5.
void ExpectXorTable(const std::string& out, char separator) {
  const std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 4u) << out;
  const char* inputs[4][2] = {{"0", "0"}, {"0", "1"}, {"1", "0"}, {"1", "1"}};
  for (int k = 0; k < 4; ++k) {
    std::vector<std::string> fields = Split(lines[k], separator);
    ASSERT_EQ(fields.size(), 3u) << lines[k];
    // The inputs are compared as text, so they must be printed as "0" and "1"; a form such as
    // "0.0" would fail although the number is the same.
    EXPECT_EQ(fields[0], inputs[k][0]);
    EXPECT_EQ(fields[1], inputs[k][1]);
    const double output = std::stod(fields[2]);
    // Rows 1 and 2 are the inputs 0,1 and 1,0, whose XOR is 1, so their output must be above 0.5.
    // The outputs of rows 0 and 3 must not be.
    const bool one = (k == 1 || k == 2);
    EXPECT_EQ(output > 0.5, one) << lines[k];
  }
}

// The learn and both thinks run without --as and so share the client's default signature. That
// signature is what leads the thinks to the network that this learn has stored.
TEST_F(CliTest, LearnsFromAFannFileAndThinks) {
  StartServer();
  CliRun learn = Cli(With(kXorLearn, {kData + "/xor.data"}));
  ASSERT_EQ(learn.Exit(), 0) << learn.err;
  std::vector<std::string> lines = Lines(learn.out);
  ASSERT_EQ(lines.size(), 3u) << learn.out;
  EXPECT_EQ(lines[0], "OK");
  EXPECT_EQ(lines[1].rfind("passes: ", 0), 0u);
  // "passes: " is 8 characters long, so the number starts at index 8.
  EXPECT_GT(std::stoi(lines[1].substr(8)), 0);
  EXPECT_EQ(lines[2], "unlearned: 0");
  EXPECT_EQ(learn.err, "") << "nothing extra when standard error is not a terminal";

  CliRun think = Cli({"think", kData + "/xor-inputs.csv"});
  ASSERT_EQ(think.Exit(), 0) << think.err;
  ExpectXorTable(think.out, '\t');
  // The training file itself serves as think input: its target lines are skipped.
  CliRun again = Cli({"think", "--format", "csv", kData + "/xor.data"});
  ASSERT_EQ(again.Exit(), 0) << again.err;
  ExpectXorTable(again.out, ',');
  std::string as_tabs = again.out;
  std::replace(as_tabs.begin(), as_tabs.end(), ',', '\t');
  EXPECT_EQ(as_tabs, think.out) << "the same network gives the same numbers in both layouts";
}

// A server started with --owner-only serves the process that owns the application's name: the client takes
// it, for a learn, a think by Think and one on a line alike.
TEST_F(CliTest, AServerThatServesOnlyTheNamesOwnerServesTheClient) {
  StartServer({"--owner-only"});
  CliRun learn = Cli(With(kXorLearn, {kData + "/xor.data"}));
  ASSERT_EQ(learn.Exit(), 0) << learn.err;
  CliRun think = Cli({"think", kData + "/xor-inputs.csv"});
  ASSERT_EQ(think.Exit(), 0) << think.err;
  ExpectXorTable(think.out, '\t');
  std::string many;
  for (int i = 0; i < 5; ++i) many += "0,0\n0,1\n1,0\n1,1\n";
  CliRun on_line = Cli({"think", Write("many.csv", many)});
  ASSERT_EQ(on_line.Exit(), 0) << on_line.err;
  EXPECT_EQ(Lines(on_line.out).size(), 20u) << on_line.out;
  // The line's log line may come just after its answers.
  EXPECT_TRUE(server_->WaitForOutput("direct line", seconds(30), true)) << server_->Stderr();
}

// A think of more than 8 rows goes on a direct line, one of 8 or fewer by Think: the same numbers either way.
TEST_F(CliTest, ManyRowsThinkOnADirectLineAndFewByThink) {
  StartServer();
  ASSERT_EQ(Cli(With(kXorLearn, {kData + "/xor.data"})).Exit(), 0);
  std::string rows;
  for (int k = 0; k < 9; ++k) rows += std::to_string(k % 2) + "," + std::to_string(k / 2 % 2) + "\n";
  const std::string nine = Write("nine.csv", rows);
  const std::string eight = Write("eight.csv", rows.substr(0, rows.rfind('\n', rows.size() - 2) + 1));
  CliRun few = Cli({"think", eight});
  ASSERT_EQ(few.Exit(), 0) << few.err;
  EXPECT_EQ(server_->Stderr().find("line from"), std::string::npos) << "8 rows ask for no line";
  CliRun many = Cli({"think", nine});
  ASSERT_EQ(many.Exit(), 0) << many.err;
  ASSERT_EQ(Lines(many.out).size(), 9u) << many.out;
  EXPECT_EQ(many.out.substr(0, few.out.size()), few.out) << "the same network gives the same numbers on the line";
  EXPECT_TRUE(server_->WaitForOutput("line from \"application/x-vnd.cogniflux-cli\": OK", seconds(5), true))
      << server_->Stderr();
}

TEST_F(CliTest, LearnsFromCsvAndThinksFromStandardInput) {
  StartServer();
  CliRun learn = Cli(With(kXorLearn, {kData + "/xor.csv"}));
  ASSERT_EQ(learn.Exit(), 0) << learn.err;
  ASSERT_FALSE(Lines(learn.out).empty()) << learn.err;
  EXPECT_EQ(Lines(learn.out).front(), "OK");
  // The doubled backslash leaves \n for the shell's printf, which turns it into a newline. The
  // final "-" makes think read its standard input.
  CliRun think = Shell("printf '0,0\\n0,1\\n1,0\\n1,1\\n' | \"$CLI\" think -");
  ASSERT_EQ(think.Exit(), 0) << think.err;
  ExpectXorTable(think.out, '\t');
  // The header "4 2" announces four patterns of two inputs and no targets. --format names the
  // layout of the output only, so these FANN lines are still recognised as such and come back
  // separated by commas.
  CliRun fann = Shell("printf '4 2\\n0 0\\n0 1\\n1 0\\n1 1\\n' | \"$CLI\" think --format csv -");
  ASSERT_EQ(fann.Exit(), 0) << fann.err;
  ExpectXorTable(fann.out, ',');
}

// The same seeded request from either format, and with "tolerated_failures" 0 (sent as asked), gives the
// same network file.
TEST_F(CliTest, BothFormatsGiveTheSameNetwork) {
  StartServer();
  CliRun fann = Cli(With(kXorLearn, {kData + "/xor.data"}));
  ASSERT_EQ(fann.Exit(), 0) << fann.err;
  CliRun csv = Cli(With(kXorLearn, {kData + "/xor.csv"}));
  ASSERT_EQ(csv.Exit(), 0) << csv.err;
  CliRun none_tolerated = Cli(With(kXorLearn, {"--tolerated-failures", "0", kData + "/xor.csv"}));
  ASSERT_EQ(none_tolerated.Exit(), 0) << none_tolerated.err;
  EXPECT_EQ(csv.out, fann.out);
  EXPECT_EQ(none_tolerated.out, fann.out);
  // Three learns leave three files. Their equal bytes show that the format of the data plays no
  // part, and also that a network file holds nothing that differs between runs, such as a time of
  // creation.
  std::vector<std::string> files = NetworkFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_FALSE(files[0].empty());
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[0], files[2]);
}

// Walks through the three exit statuses: 0 for success, 1 when the server refuses the request, and
// 2 when the command line itself does not fit. Standard output stays empty on a refusal, so a
// script can rely on what it finds there.
TEST_F(CliTest, ExitStatusFollowsTheReply) {
  StartServer();
  // One input with two targets: one of the two patterns can never be learned.
  const std::string contradiction = Write("contradiction.csv", "0,0,0\n0,1,1\n1,0,1\n1,1,0\n0,0,1\n");
  // With a tolerance of 0.3, an output learned for target 0 lies below 0.3 and one learned for
  // target 1 lies above 0.7. The rows 0,0,0 and 0,0,1 share one output, so they cannot both be
  // learned and the bound of 2000 passes ends the training.
  CliRun refused = Cli({"learn", "--layers", "2,4,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance",
                        "0.3", "--seed", "42", "--max-passes", "2000", contradiction});
  EXPECT_EQ(refused.Exit(), 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "cogniflux: the server answered: Training did not converge after 2000 passes: 2 of 5 patterns unlearned\n");
  EXPECT_TRUE(NetworkFiles().empty());

  // The same data, layers and seed, but with one failure allowed: now the training can end with a
  // success that reports the one pattern left unlearned.
  CliRun tolerated = Cli({"learn", "--layers", "2,4,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance",
                          "0.3", "--seed", "42", "--max-passes", "100000", "--tolerated-failures", "1", contradiction});
  ASSERT_EQ(tolerated.Exit(), 0) << tolerated.err;
  std::vector<std::string> lines = Lines(tolerated.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "OK");
  EXPECT_EQ(lines[2], "unlearned: 1");
  // 20% of 5 patterns is 1, rounded down.
  CliRun percent = Cli({"learn", "--layers", "2,4,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance",
                        "0.3", "--seed", "42", "--max-passes", "100000", "--tolerated-failures", "39%", contradiction});
  ASSERT_EQ(percent.Exit(), 0) << percent.err;
  EXPECT_EQ(percent.out, tolerated.out);

  CliRun unknown = Cli({"think", "--as", "application/x-vnd.never-trained", kData + "/xor-inputs.csv"});
  EXPECT_EQ(unknown.Exit(), 1);
  EXPECT_EQ(unknown.err, "cogniflux: the server answered: Entry of NetworkFile Not Found\n");
  EXPECT_EQ(unknown.out, "");

  // This command lacks required options such as --layers, so it fails as a usage error even though
  // a server is running.
  CliRun usage = Cli({"learn", "--learning-rate", "0.5", kData + "/xor.data"});
  EXPECT_EQ(usage.Exit(), 2) << usage.err;
  CliRun no_signature = Cli({"think", "--as", "", kData + "/xor-inputs.csv"});
  EXPECT_EQ(no_signature.Exit(), 2);
  EXPECT_NE(no_signature.err.find("cogniflux: --as: \"\" cannot serve as an application signature\n"),
            std::string::npos)
      << no_signature.err;
  // The limit can be checked only after the data has been read, since it is the number of patterns
  // in it. It is still an error of the command line, hence status 2 and not 1.
  CliRun too_many = Cli(With(kXorLearn, {"--tolerated-failures", "5", kData + "/xor.data"}));
  EXPECT_EQ(too_many.Exit(), 2);
  EXPECT_EQ(too_many.err, "cogniflux: --tolerated-failures: 5 is more than the 4 patterns of the data\n");
}

TEST_F(CliTest, BadDataFileIsReportedAndNothingIsSent) {
  StartServer();
  const std::string bad = Write("bad.data", "4 2 1\n0 0\n0\n0 one\n1\n");
  CliRun run = Cli(With(kXorLearn, {bad}));
  EXPECT_EQ(run.Exit(), 1);
  EXPECT_EQ(run.err, "cogniflux: " + bad + ":4: value 2, \"one\", is not a number\n");
  // The layers 2,4,1 need rows of 2 + 1 = 3 values, and this row has four.
  const std::string shape = Write("shape.csv", "0,0,0,0\n");
  run = Cli(With(kXorLearn, {shape}));
  EXPECT_EQ(run.Exit(), 1);
  EXPECT_EQ(run.err, "cogniflux: " + shape + ":1: expected 3 values, found 4\n");
  run = Cli({"think", work_.File("missing.csv")});
  EXPECT_EQ(run.Exit(), 1);
  EXPECT_EQ(run.err,
            "cogniflux: " + work_.File("missing.csv") + ": cannot open the file (No such file or directory)\n");
  EXPECT_TRUE(NetworkFiles().empty());
  // This check depends on the words "learn from", which the server's log uses for an arriving
  // learn. If that wording changes, it must change here too, or the check would pass whatever the
  // client sent.
  EXPECT_EQ(server_->Stderr().find("learn from"), std::string::npos) << "no request reached the server";
}

TEST_F(CliTest, ServerNotRunningIsSaidAtOnce) {
  // StartServer is left out on purpose: the bus is there, but nobody owns the server's name on it.
  // The loop covers a learn, a think and a quit.
  for (const std::vector<std::string>& args :
       {With(kXorLearn, {kData + "/xor.data"}), {"think", kData + "/xor-inputs.csv"}, {"quit"}}) {
    CliRun run = Cli(args);
    EXPECT_EQ(run.Exit(), 1) << args[0];
    EXPECT_NE(run.err.find("the server is not running"), std::string::npos) << run.err;
  }
}

TEST_F(CliTest, NoBusIsSaidAtOnce) {
  ChildProcess child;
  // The address is taken out of this child's environment only. The fixture's bus keeps running, so
  // the failure comes from the client not knowing of a bus.
  ASSERT_TRUE(child.Start(kCli, {"think", kData + "/xor-inputs.csv"}, {.unset_env = {"DBUS_SESSION_BUS_ADDRESS"}}));
  CliRun run = Finish(child);
  EXPECT_EQ(run.Exit(), 1);
  EXPECT_NE(run.err.find("cannot join the session bus"), std::string::npos) << run.err;
}

// A stand-in for the server's typed interface (protocol/cogniflux1_interface.h): each method is answered by the
// test's handler for it, on the loop thread; a method without one is taken and never answered. Every call is
// counted by its method.
class TypedStandIn : public TestClient {
 public:
  using Handler = std::function<void(BBusCall* call)>;
  explicit TypedStandIn(std::map<std::string, Handler> handlers)
      : TestClient(protocol::kServerSignature), handlers_(std::move(handlers)) {
    protocol::CognifluxHooks hooks;
    for (bus_method_hook* hook :
         {&hooks.learn, &hooks.learn_and_wait, &hooks.think, &hooks.evaluate, &hooks.list_networks,
          &hooks.describe_network, &hooks.export_network, &hooks.import_network, &hooks.remove_network,
          &hooks.cancel_learns, &hooks.open_line}) {
      *hook = Serve;
    }
    interface_ = protocol::Cogniflux_Interface(hooks);
    ok_ = RequestName(protocol::kCognifluxBusName) == B_OK;
    object_ = std::make_unique<BBusObject>(this, protocol::kCognifluxPath);
    ok_ = ok_ && object_->AddInterface(&interface_, this) == B_OK && object_->Publish() == B_OK;
  }
  // The loop ends first, so that the calls kept unanswered stay so: a stand-in that goes leaves them to the
  // bus daemon, as a server that quits does.
  ~TypedStandIn() override {
    Stop();
    kept_.clear();
    object_.reset();
  }
  bool ok() const { return ok_; }
  size_t Calls(const std::string& member) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[member];
  }
  bool WaitForCall(const std::string& member, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return called_.wait_for(lock, timeout, [&] { return calls_[member] > 0; });
  }

 private:
  static void Serve(BBusCall* call, void* state) {
    TypedStandIn* self = static_cast<TypedStandIn*>(state);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->calls_[call->Member()];
      self->called_.notify_all();
    }
    const auto handler = self->handlers_.find(call->Member());
    if (handler != self->handlers_.end()) {
      handler->second(call);
    } else {
      self->kept_.push_back(call->Defer());
    }
  }

  std::map<std::string, Handler> handlers_;
  bus_interface_info interface_;
  std::unique_ptr<BBusObject> object_;
  std::vector<std::shared_ptr<BBusCall>> kept_;  // loop thread
  bool ok_ = false;
  std::mutex mutex_;
  std::condition_variable called_;
  std::map<std::string, size_t> calls_;
};

// The answers of a server without networks to a list and to a description.
void No_Networks(BBusCall* call) { call->Reply({BBusValue::Array("a{sv}")}); }
void No_Network(BBusCall* call) { call->ReplyError(protocol::kErrorNotFound, "Network not found"); }

TEST_F(CliTest, TimeoutEndsTheWaitForASilentServer) {
  TypedStandIn server({{"ListNetworks", No_Networks}, {"DescribeNetwork", No_Network}});
  ASSERT_TRUE(server.ok());
  server.Start();
  CliRun run = Cli({"think", "--timeout", "1", kData + "/xor-inputs.csv"});
  EXPECT_EQ(run.Exit(), 1);
  EXPECT_EQ(run.err, "cogniflux: no reply from the server in time (--timeout)\n");
  EXPECT_TRUE(server.WaitForCall("Think", seconds(5))) << "the think did arrive";
}

// A think whose look-up of its network's annotations fails or does not read says so and sends no think:
// thinking without the network's mapping would print numbers the mapping would have changed.
TEST_F(CliTest, AThinkWhoseAnnotationsCannotBeLookedUpSaysSoAndThinksNothing) {
  const std::string look_up =
      "cogniflux: cannot look up the network's annotations, which say how to map its inputs and outputs: ";
  const struct {
    const char* name;
    TypedStandIn::Handler answer;
    std::string error;
  } cases[] = {
      {"no answer in time", nullptr, "no answer from the server in time (--timeout)"},
      {"a refusal",
       [](BBusCall* call) { call->ReplyError(protocol::kErrorAccessDenied, protocol::kErrNotOwner); },
       std::string("the server answered: ") + protocol::kErrNotOwner},
      {"annotations that are not strings",
       [](BBusCall* call) {
         BBusValue info = BBusValue::Dictionary();
         info.AddInt32("generation", 0);
         BBusValue scales = BBusValue::Array("{sv}");
         scales.AddEntry(BBusValue::String("scale_targets"), BBusValue::Variant(BBusValue::Doubles({100, 200})));
         info.AddValue("annotations", scales);
         BBusValue list = BBusValue::Array("a{sv}");
         list.AddItem(info);
         call->Reply({list});
       },
       "the annotations of generation 0 are not an object of strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, TypedStandIn::Handler> handlers;
    if (c.answer) handlers["ListNetworks"] = c.answer;
    TypedStandIn server(handlers);
    ASSERT_TRUE(server.ok());
    server.Start();
    CliRun run = Cli({"think", "--timeout", "1", kData + "/xor-inputs.csv"});
    EXPECT_EQ(run.Exit(), 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, look_up + c.error + "\n");
    EXPECT_TRUE(server.WaitForCall("ListNetworks", seconds(5)));
    EXPECT_FALSE(server.WaitForCall("Think", milliseconds(200))) << "no think was sent";
  }
}

// A stand-in for the server whose client's newest network changes under a think: list k names the network
// lists[k] (none when its file is empty) and think k is answered by the network thinks[k], as the description
// right after it says, with outputs 0.9 then 0.1 for every input row of two values.
class ChangingServer {
 public:
  struct Listed {
    std::string file;     // "": there is no network
    std::string classes;  // its annotation classes=
  };
  ChangingServer(std::vector<Listed> lists, std::vector<std::string> thinks)
      : lists_(std::move(lists)), thinks_(std::move(thinks)),
        server_({{"ListNetworks", [this](BBusCall* call) { List(call); }},
                 {"DescribeNetwork", [this](BBusCall* call) { Describe(call); }},
                 {"Think", [this](BBusCall* call) { Think(call); }}}) {}
  TypedStandIn& server() { return server_; }
  size_t Lists() const { return list_count_; }
  size_t Thinks() const { return think_count_; }

 private:
  static BBusValue Info(const Listed& listed) {
    BBusValue info = BBusValue::Dictionary();
    info.AddInt32("generation", 0);
    info.AddString("file", listed.file);
    BBusValue notes = BBusValue::Array("{ss}");
    notes.AddEntry(BBusValue::String("classes"), BBusValue::String(listed.classes));
    info.AddValue("annotations", notes);
    return info;
  }
  void List(BBusCall* call) {
    const Listed& listed = lists_[std::min(list_count_++, lists_.size() - 1)];
    BBusValue list = BBusValue::Array("a{sv}");
    if (!listed.file.empty()) list.AddItem(Info(listed));
    call->Reply({list});
  }
  // The description after a think names the network that answered it.
  void Describe(BBusCall* call) {
    const size_t thought = think_count_;
    if (thought == 0) {
      No_Network(call);
      return;
    }
    call->Reply({Info({thinks_[std::min(thought, thinks_.size()) - 1], ""})});
  }
  void Think(BBusCall* call) {
    ++think_count_;
    const BBusValue inputs = call->ArgumentAt(2);
    std::vector<double> outputs;
    for (size_t row = 0; row < inputs.DoubleItems().size() / 2; ++row) outputs.insert(outputs.end(), {0.9, 0.1});
    call->Reply({BBusValue::Doubles(outputs)});
  }

  std::vector<Listed> lists_;
  std::vector<std::string> thinks_;
  std::atomic<size_t> list_count_{0};
  std::atomic<size_t> think_count_{0};
  TypedStandIn server_;  // last: its loop ends before the rest goes
};

// A think maps its outputs with the annotations of the network that answered: when another network answered
// than the one the list named (a learn, import or remove landed in between), it looks them up again.
TEST_F(CliTest, AThinkAnsweredByAnotherNetworkThanListedLooksItsAnnotationsUpAgain) {
  const struct {
    const char* name;
    std::vector<ChangingServer::Listed> lists;
    std::vector<std::string> thinks;
    int exit;
    std::string out;
    size_t sent;  // lists and thinks each
  } cases[] = {
      {"the listed network answers", {{"n1", "a,b"}}, {"n1"}, 0, "0\t0\ta\n", 1},
      {"a learn landed before the think", {{"n1", "a,b"}, {"n2", "x,y"}}, {"n2"}, 0, "0\t0\tx\n", 2},
      {"the first network landed before the think", {{"", ""}, {"n2", "x,y"}}, {"n2"}, 0, "0\t0\tx\n", 2},
      {"the network changes each time", {{"n1", "a,b"}, {"n2", "x,y"}, {"n3", "p,q"}}, {"n2", "n3", "n4"}, 1, "", 3},
  };
  const std::string changed =
      "cogniflux: the network of generation 0 changed between the look-up of its annotations and the think, 3 "
      "times over (learns, imports or removes of this client landed); nothing was printed\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangingServer changing(c.lists, c.thinks);
    ASSERT_TRUE(changing.server().ok());
    changing.server().Start();
    CliRun run = Cli({"think", "--timeout", "10", Write("zero.csv", "0,0\n")});
    EXPECT_EQ(run.Exit(), c.exit) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.exit == 0 ? "" : changed);
    EXPECT_EQ(changing.Lists(), c.sent);
    EXPECT_EQ(changing.Thinks(), c.sent);
  }
}

TEST_F(CliTest, AServerThatQuitsBeforeReplyingEndsTheWait) {
  auto server = std::make_unique<TypedStandIn>(std::map<std::string, TypedStandIn::Handler>{{"ListNetworks", No_Networks}, {"DescribeNetwork", No_Network}});
  ASSERT_TRUE(server->ok());
  server->Start();
  auto child = StartCli({"think", kData + "/xor-inputs.csv"});  // no --timeout: the wait has no limit
  ASSERT_TRUE(server->WaitForCall("Think", seconds(20)));
  server.reset();  // leaves the bus
  CliRun run = Finish(*child);
  EXPECT_EQ(run.Exit(), 1);
  EXPECT_EQ(run.err, "cogniflux: the server quit before it replied\n");
}

TEST_F(CliTest, TwoClientsUnderOneSignatureEachGetTheirOwnReply) {
  StartServer();
  const std::string signature = "application/x-vnd.cogniflux-cli-shared";
  // Both learn at once under one signature: each follows its own job, neither holds a name.
  // The first trains for a while and succeeds; the second fails quickly.
  auto first = StartCli(With(kRingLearn, {"--tolerated-failures", "3", "--as", signature, kData + "/ring.csv"}));
  auto second = StartCli({"learn", "--layers", "2,8,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance",
                          "0.4", "--seed", "1", "--max-passes", "50", "--as", signature, kData + "/ring.csv"});
  CliRun one = Finish(*first);
  CliRun two = Finish(*second);
  EXPECT_EQ(one.Exit(), 0) << one.err;
  ASSERT_FALSE(Lines(one.out).empty()) << one.err;
  EXPECT_EQ(Lines(one.out).front(), "OK");
  EXPECT_EQ(Lines(one.out).back(), "unlearned: 3");
  EXPECT_EQ(two.Exit(), 1) << two.out;
  EXPECT_EQ(two.err,
            "cogniflux: the server answered: Training did not converge after 50 passes: 131 of 240 patterns unlearned\n");
}

// Any program may send a request that names the client's signature; its reply then goes to whoever holds
// that name. A waiting `cogniflux` follows its own job and holds none: the other request's "OK" is not its own.
TEST_F(CliTest, AReplyToAnotherSendersRequestIsIgnored) {
  StartServer();
  const std::string signature = "application/x-vnd.cogniflux-cli-crossed";
  // The client's own request cannot converge and gives up after a few thousand passes.
  auto cli = StartCli({"learn", "--layers", "2,8,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance",
                       "0.4", "--seed", "1", "--max-passes", "6000", "--as", signature, kData + "/ring.csv"});
  bool running = false;
  for (int i = 0; i < 2000 && !running; ++i) {
    running = Cli({"status"}).out.find("\n  " + signature + "  token ") != std::string::npos;
    if (!running) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(running) << "the client's learn never ran";
  // Meanwhile this process, which holds no name, sends a quick XOR request in the client's name.
  BMessage request = XorRequestByHand(signature.c_str());
  request.AddString(protocol::kRequestToken, "another-sender");
  BMessenger server(protocol::kServerSignature);
  BMessage ack;
  ASSERT_EQ(server.SendMessage(&request, &ack, 5'000'000, 5'000'000), B_OK);
  CliRun run = Finish(*cli);
  EXPECT_EQ(run.Exit(), 1) << run.out;
  EXPECT_EQ(run.out, "") << "the other request's \"OK\" was taken for the client's own";
  EXPECT_EQ(run.err,
            "cogniflux: the server answered: Training did not converge after 6000 passes: 43 of 240 patterns unlearned\n");
  EXPECT_TRUE(server_->WaitForOutput("OK after", seconds(20), true)) << "the other request was served too";
}

TEST_F(CliTest, ProgressIsShownAndChangesNothing) {
  StartServer();
  CliRun quiet = Cli(With(kRingLearn, {"--tolerated-failures", "3", kData + "/ring.csv"}));
  ASSERT_EQ(quiet.Exit(), 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  CliRun shown = Cli(With(kRingLearn, {"--tolerated-failures", "3", "--progress", "always", "--progress-interval", "5",
                                       kData + "/ring.csv"}));
  ASSERT_EQ(shown.Exit(), 0) << shown.err;
  EXPECT_EQ(shown.out, quiet.out) << "the same passes and unlearned count";
  // Reports drawn over each other on one line, erased at the end.
  EXPECT_NE(shown.err.find("\rpass 1  learned "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("/240  elapsed "), std::string::npos);
  // These are four bytes: a carriage return and the escape sequence that erases to the end of the
  // line. Nothing may follow them, so the terminal is left with a clean line.
  EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\x1b[K");
  std::vector<std::string> files = NetworkFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], files[1]) << "progress reports must not change the trained network";
  // Every drawn line shows its pass's error, in three significant digits; the first pass's is the figure the
  // stored curve keeps for it.
  CliRun exported = Cli({"export"});
  ASSERT_EQ(exported.Exit(), 0) << exported.err;
  // The first index picks the curve's first point, which is pass 1, and the second picks its third
  // value, the error.
  const double first_error = nlohmann::json::parse(exported.out)["lineage"]["curve"][0][2].get<double>();
  int drawn = 0;
  // Every report starts with a carriage return, so splitting there gives one piece per drawn line.
  // Pieces that do not start with "pass ", such as the erasing sequence at the end, are passed
  // over.
  for (const std::string& line : Split(shown.err, '\r')) {
    if (line.rfind("pass ", 0) != 0) continue;
    SCOPED_TRACE(line);
    ++drawn;
    // The search starts at the elapsed time and not at the beginning of the line, so the match is
    // the " s" that ends the time.
    const size_t error_at = line.find(" s  error ", line.find("  elapsed "));
    ASSERT_NE(error_at, std::string::npos);
    // " s  error " is 10 characters long, so the figure starts 10 past the match. It runs up to
    // the next blank or escape character.
    const std::string figure = line.substr(error_at + 10, line.find_first_of(" \x1b", error_at + 10) - error_at - 10);
    EXPECT_LE(figure.size(), 8u) << "such as 0.000123 or 1.23e-05";
    const double error = std::stod(figure);
    EXPECT_GE(error, 0.0);
    EXPECT_LE(error, 1.0) << "outputs and targets lie in [0, 1]";
    if (line.rfind("pass 1  ", 0) == 0) {
      // Rounding to three significant digits moves a number by at most half a percent: 0.1004 is
      // shown as 0.100, which is 0.4 percent off.
      EXPECT_NEAR(error, first_error, first_error * 5e-3);
    }
  }
  EXPECT_GE(drawn, 1);
}

// By default the progress line is drawn only when standard error is a terminal: run the client on one
// (script(1) gives it a pseudo-terminal and copies what it writes there to its own output).
TEST_F(CliTest, ProgressIsDrawnOnATerminalByDefault) {
  StartServer();
  std::string command = "exec '" + kCli + "'";
  for (const std::string& arg : With(kRingLearn, {"--tolerated-failures", "3", kData + "/ring.csv"})) {
    command += " '" + arg + "'";
  }
  ChildProcess child;
  ASSERT_TRUE(child.Start("script", {"-q", "-e", "-c", command, "/dev/null"},
                          {.env = {}, .unset_env = {}, .working_directory = work_.path()}));
  CliRun run = Finish(child);
  if (run.Exit() != 0 && run.err.find("pseudo-terminal") != std::string::npos) {
    GTEST_SKIP() << "no pseudo-terminal here: " << run.err;
  }
  ASSERT_EQ(run.Exit(), 0) << run.out << run.err;
  // The job's properties are announced at most every 50 ms, the changes of one loop round together: the
  // first line drawn is of the first pass announced, which under load may be a later one than pass 1.
  const size_t pass = run.out.find("\rpass ");
  ASSERT_NE(pass, std::string::npos) << run.out;
  const size_t number_end = run.out.find_first_not_of("0123456789", pass + 6);
  EXPECT_GT(number_end, pass + 6) << run.out;
  EXPECT_EQ(run.out.compare(number_end, 10, "  learned "), 0) << run.out;
  EXPECT_NE(run.out.find(" s  error "), std::string::npos) << "the line shows the pass's error";
  EXPECT_NE(run.out.find("\r\x1b[KOK"), std::string::npos) << "the line is erased before the result";
}

// A network trained from a FANN file by the command line and one trained from a request built here, by hand,
// with the same seed, are the same file byte for byte.
TEST_F(CliTest, CommandLineAndHandBuiltRequestGiveTheSameNetwork) {
  StartServer();
  CliRun run = Cli(With(kXorLearn, {kData + "/xor.data"}));
  ASSERT_EQ(run.Exit(), 0) << run.err;

  TestClient client("application/x-vnd.cogniflux-test-by-hand");
  ASSERT_EQ(client.InitCheck(), B_OK);
  // The client must be running before the request goes out: the result is sent to its signature,
  // not back along the request.
  client.Start();
  BMessage request = XorRequestByHand("application/x-vnd.cogniflux-test-by-hand");
  BMessenger server(protocol::kServerSignature);
  BMessage ack;
  ASSERT_EQ(server.SendMessage(&request, &ack, 5'000'000, 5'000'000), B_OK);
  EXPECT_EQ(ack.what, protocol::kAcknowledgement);
  BMessage reply;
  // Both kinds of answer are awaited, so a refusal fails at once with the server's words and not
  // after 30 seconds without a reason.
  ASSERT_TRUE(client.WaitFor({protocol::kLearnReply, protocol::kErrorReply}, seconds(30), &reply));
  ASSERT_EQ(reply.what, protocol::kLearnReply) << reply.FindString(protocol::kCognfluxErr);
  // Equal pass counts point to the same training. If this line fails as well as the file
  // comparison, the requests differed; if only the files differ, look at how they are written.
  EXPECT_EQ(Lines(run.out)[1], "passes: " + std::to_string(reply.FindInt32(protocol::kPasses)));

  std::vector<std::string> files = NetworkFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(files[0].empty());
  EXPECT_EQ(files[0], files[1]);
}

TEST_F(CliTest, BiasInputIsAddedForTheNetworkAndHiddenFromTheOutput) {
  StartServer();
  // The first layer of 3 stands for the two inputs of the data plus the constant one. The file
  // itself still has two inputs per pattern.
  CliRun learn = Cli({"learn", "--layers", "3,4,1", "--bias-input", "--learning-rate", "0.5", "--momentum", "0.9",
                      "--tolerance", "0.1", "--seed", "7", "--max-passes", "100000", kData + "/xor.data"});
  ASSERT_EQ(learn.Exit(), 0) << learn.err;
  CliRun think = Cli({"think", "--bias-input", kData + "/xor-inputs.csv"});
  ASSERT_EQ(think.Exit(), 0) << think.err;
  // The check demands three fields per row, so a constant input that leaked into the output would
  // show up as a fourth.
  ExpectXorTable(think.out, '\t');
  // The learn stored the annotation bias_input=1: without the flag the think adds the constant input by
  // itself, and a --no-bias-input is refused, naming both.
  CliRun plain = Cli({"think", kData + "/xor-inputs.csv"});
  ASSERT_EQ(plain.Exit(), 0) << plain.err;
  EXPECT_EQ(plain.out, think.out);
  CliRun refused = Cli({"think", "--no-bias-input", kData + "/xor-inputs.csv"});
  EXPECT_EQ(refused.Exit(), 1);
  EXPECT_EQ(refused.err,
            "cogniflux: --no-bias-input disagrees with the network's annotation bias_input=1 (it was trained with the "
            "constant input)\n");
  EXPECT_EQ(refused.out, "");
  // Rows longer than the input layer of a network without the annotation: the server applies the first
  // values, and the client says so.
  ASSERT_EQ(Cli(With(kXorLearn, {kData + "/xor.data"})).Exit(), 0);
  CliRun longer = Cli({"think", Write("longer.csv", "0,1,7\n")});
  ASSERT_EQ(longer.Exit(), 0) << longer.err;
  EXPECT_EQ(longer.err, "cogniflux: note: the network takes 2 inputs; only the first 2 of each row's 3 were used\n");
  // The third value of the row, 7, is neither used nor printed: the fields are the two inputs and
  // the output.
  EXPECT_EQ(Split(longer.out, '\t').size(), 3u) << longer.out;
  EXPECT_EQ(longer.out.rfind("0\t1\t", 0), 0u) << longer.out;
  // A first layer that does not count the constant input does not fit the file.
  CliRun shape = Cli({"learn", "--layers", "2,4,1", "--bias-input", "--learning-rate", "0.5", "--momentum", "0.9",
                      "--tolerance", "0.1", "--max-passes", "10", kData + "/xor.data"});
  EXPECT_EQ(shape.Exit(), 1);
  EXPECT_EQ(shape.err, "cogniflux: " + kData +
                           "/xor.data:1: the header announces 2 inputs per pattern, expected 1 (with --bias-input the "
                           "first layer counts the constant input)\n");
}

// evaluate maps labelled data as learn did (scaled inputs, the constant input, class names) and its figures
// are those of think's classes beside the kept labels; a label the network does not know is named.
TEST_F(CliTest, EvaluateGivesTheFiguresOfThinksClassesAgainstTheLabels) {
  StartServer();
  // Half the flowers train a network that stops early, so that some of the others are classed wrong.
  const std::string all = test_support::ReadWholeFile(kData + "/flowers.csv");
  const std::vector<std::string> rows = Lines(all);
  std::string train = rows[0] + "\n";
  for (size_t r = 1; r < rows.size(); r += 2) train += rows[r] + "\n";
  CliRun learn = Cli({"learn", "--layers", "5,3,3", "--bias-input", "--classes", "--scale", "--learning-rate", "0.3",
                      "--momentum", "0.5", "--tolerance", "0.45", "--seed", "5", "--max-passes", "2",
                      "--keep-unconverged", Write("train.csv", train)});
  ASSERT_EQ(learn.Exit(), 0) << learn.err;

  CliRun think = Cli({"think", "--keep-label", "--format", "csv", kData + "/flowers.csv"});
  ASSERT_EQ(think.Exit(), 0) << think.err;
  const std::vector<std::string> thought = Lines(think.out);
  ASSERT_EQ(thought.size(), rows.size() - 1);
  std::map<std::string, std::map<std::string, int>> confusion;
  int right = 0;
  for (const std::string& line : thought) {
    const std::vector<std::string> fields = Split(line, ',');
    ASSERT_EQ(fields.size(), 6u) << line;  // four inputs, the class given, the label kept
    ++confusion[fields[5]][fields[4]];
    right += fields[4] == fields[5] ? 1 : 0;
  }
  ASSERT_LT(right, int(thought.size())) << "some flowers are to be classed wrong";

  CliRun evaluated = Cli({"evaluate", kData + "/flowers.csv"});
  ASSERT_EQ(evaluated.Exit(), 0) << evaluated.err;
  const std::vector<std::string> lines = Lines(evaluated.out);
  ASSERT_EQ(lines.size(), 9u) << evaluated.out;
  EXPECT_EQ(lines[0], "rows: " + std::to_string(thought.size()));
  EXPECT_EQ(lines[1].rfind("mean squared error: ", 0), 0u);
  ASSERT_EQ(lines[2].rfind("accuracy: ", 0), 0u);
  EXPECT_EQ(std::stod(lines[2].substr(10)), double(right) / double(thought.size()));  // printed to round-trip
  EXPECT_EQ(lines[3].rfind("log-loss: ", 0), 0u);
  const std::vector<std::string> classes = {"setosa", "versicolor", "virginica"};
  for (size_t t = 0; t < classes.size(); ++t) {
    std::string expected = classes[t] + std::string(10 - classes[t].size(), ' ');
    for (const std::string& given : classes) {
      const std::string count = std::to_string(confusion[classes[t]][given]);
      expected += std::string(12 - count.size(), ' ') + count;
    }
    EXPECT_EQ(lines[6 + t], expected);
  }

  CliRun unknown = Cli({"evaluate", Write("odd.csv", rows[0] + "\n5.0,3.4,1.5,0.2,rose\n")});
  EXPECT_EQ(unknown.Exit(), 1);
  EXPECT_EQ(unknown.err, "cogniflux: " + work_.File("odd.csv") +
                             ":2: the label \"rose\" is none of the network's classes (setosa,versicolor,virginica)\n");
}

// The learn options of the training fields reach the server: the validation's figures are printed, a warm
// start goes on from the newest network, and the server's refusals come back as its texts. Without
// --learning-rate, --momentum and --tolerance the estimators' values are used.
TEST_F(CliTest, TheTrainingOptionsReachTheLearnWithTheEstimatorsDefaults) {
  StartServer();
  const std::vector<std::string> learn = {"learn",   "--layers", "4,6,3", "--classes", "--scale", "--bias",
                                          "--shuffle", "--seed", "5",     "--max-passes", "300",
                                          "--keep-unconverged", "--error-function", "cross_entropy",
                                          "--output-function", "softmax"};
  CliRun validated = Cli(With(learn, {"--validation-fraction", "0.3", "--patience", "20", kData + "/flowers.csv"}));
  ASSERT_EQ(validated.Exit(), 0) << validated.err;
  const std::vector<std::string> lines = Lines(validated.out);
  ASSERT_EQ(lines.size(), 6u) << validated.out;
  EXPECT_EQ(lines[3].rfind("best pass: ", 0), 0u) << validated.out;
  EXPECT_EQ(lines[4].rfind("validation error: ", 0), 0u) << validated.out;
  EXPECT_EQ(lines[5].rfind("validation accuracy: ", 0), 0u) << validated.out;
  CliRun info = Cli({"info"});
  ASSERT_EQ(info.Exit(), 0) << info.err;
  for (const char* field : {"\nlearning_rate: 0.1\n", "\nmomentum_term: 0.5\n", "\ntolerance: 0.4\n"}) {
    EXPECT_NE(info.out.find(field), std::string::npos) << field << " in " << info.out;
  }
  // The curve's line names the validation error of the first pass and the lowest, at the best pass.
  const std::string best = lines[3].substr(std::string("best pass: ").size());
  EXPECT_NE(info.out.find("; validation error "), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(" at pass " + best + "\n"), std::string::npos) << info.out;

  CliRun warm = Cli(With(learn, {"--warm-start", "0", kData + "/flowers.csv"}));
  EXPECT_EQ(warm.Exit(), 0) << warm.err;
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Refused> refusals = {
      {{"learn", "--layers", "4,5,3", "--classes", "--scale", "--bias", "--warm-start", "0", kData + "/flowers.csv"},
       "cogniflux: the server answered: warm_start 0 is a network of layers 4,6,3: a warm start needs the learn's own "
       "layers and functions\n"},
      {{"learn", "--layers", "4,6,3", "--classes", "--patience", "5", kData + "/flowers.csv"},
       "cogniflux: the server answered: patience needs validation_fraction\n"},
      {{"learn", "--layers", "4,6,3", "--classes", "--output-function", "softmax", kData + "/flowers.csv"},
       "cogniflux: the server answered: output_function softmax needs error_function cross_entropy\n"},
      // Raw lengths in centimetres saturate the sigmoids: the failure says what --scale would do.
      {{"learn", "--layers", "4,2,3", "--classes", "--seed", "1", "--max-passes", "3", kData + "/flowers.csv"},
       "cogniflux: the server answered: Training did not converge after 3 passes: 36 of 36 patterns unlearned (the "
       "inputs range from 0.1 to 7.1: --scale maps them to [0, 1], where the network learns best)\n"},
  };
  for (const Refused& refused : refusals) {
    CliRun run = Cli(refused.args);
    EXPECT_EQ(run.Exit(), 1) << refused.err;
    EXPECT_EQ(run.err, refused.err);
  }
}

// --validation gives validation patterns of one's own, mapped as the training data is: their classes and
// scaled inputs are the ones evaluate measures the stored network on, and its error on them is the learn's
// validation error. A class the training data lacks is named by file and line; a fraction beside it refused.
TEST_F(CliTest, ValidationPatternsOfOnesOwnAreMappedAsTheTrainingDataIs) {
  StartServer();
  const std::vector<std::string> rows = Lines(test_support::ReadWholeFile(kData + "/flowers.csv"));
  std::string train = rows[0] + "\n", held = rows[0] + "\n";
  for (size_t r = 1; r < rows.size(); ++r) (r % 3 == 0 ? held : train) += rows[r] + "\n";
  const std::vector<std::string> learn = {"learn", "--layers", "5,6,3", "--bias-input", "--classes", "--scale",
                                          "--seed", "3", "--max-passes", "2000", "--patience", "15",
                                          "--error-function", "cross_entropy", "--output-function", "softmax",
                                          "--tolerance", "0.01"};
  const std::string validation = Write("held.csv", held);
  const std::string training = Write("train.csv", train);
  CliRun learned = Cli(With(learn, {"--validation", validation, training}));
  ASSERT_EQ(learned.Exit(), 0) << learned.err;
  const std::vector<std::string> lines = Lines(learned.out);
  ASSERT_EQ(lines.size(), 6u) << learned.out;
  EXPECT_EQ(lines[3].rfind("best pass: ", 0), 0u) << learned.out;
  ASSERT_EQ(lines[4].rfind("validation error: ", 0), 0u) << learned.out;
  CliRun evaluated = Cli({"evaluate", validation});
  ASSERT_EQ(evaluated.Exit(), 0) << evaluated.err;
  EXPECT_NE(evaluated.out.find("mean squared error: " + lines[4].substr(std::string("validation error: ").size())),
            std::string::npos)
      << evaluated.out << " against " << lines[4];
  CliRun info = Cli({"info"});
  EXPECT_NE(info.out.find("\nvalidation_digest: sha256:"), std::string::npos) << info.out;

  CliRun unknown = Cli(With(learn, {"--validation", Write("other.csv", rows[0] + "\n1,2,3,4,daisy\n"), training}));
  EXPECT_EQ(unknown.Exit(), 1);
  EXPECT_NE(unknown.err.find("--validation: " + validation.substr(0, validation.rfind('/')) +
                             "/other.csv:2: the class daisy is not one of the training data's ("),
            std::string::npos)
      << unknown.err;
  CliRun both = Cli(With(learn, {"--validation", validation, "--validation-fraction", "0.2", training}));
  EXPECT_NE(both.Exit(), 0);
  EXPECT_NE(both.err.find("--validation-fraction excludes --validation\n"), std::string::npos) << both.err;
  EXPECT_EQ(Lines(Cli({"list"}).out).size(), 2u) << "the header and the one network learned";
}

TEST_F(CliTest, ShowPrintsTheStoredNetworkNodeByNode) {
  StartServer();
  ASSERT_EQ(Cli(With(kXorLearn, {kData + "/xor.data"})).Exit(), 0);
  const std::string path = NetworkFilePath();
  ASSERT_FALSE(path.empty());
  // Given a path, show reads that file itself, so the test looks up where the server has stored
  // it.
  CliRun show = Cli({"show", path});
  ASSERT_EQ(show.Exit(), 0) << show.err;
  std::vector<std::string> lines = Lines(show.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Node ID: 1   Node Name: NEURONE_EN_ENTREE");
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Node ID: ", 0) == 0; }), 7)
      << "2 + 4 + 1 nodes";
  EXPECT_NE(show.out.find("Node Name: CFX_NEURONE_SORTIE"), std::string::npos);

  // Cuts the file after 40 bytes, in the middle of a network. The client must refuse it as a
  // whole: standard output stays empty, with no first nodes printed.
  const std::string truncated = Write("truncated", test_support::ReadWholeFile(path).substr(0, 40));
  CliRun bad = Cli({"show", truncated});
  EXPECT_EQ(bad.Exit(), 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("cogniflux: " + truncated + ": not a network file that loads: ", 0), 0u) << bad.err;
  CliRun missing = Cli({"show", work_.File("nothing")});
  EXPECT_EQ(missing.Exit(), 1);
}

// The silent drops users found in their own files: each is now an error that names the file and the line,
// and nothing reaches the server.
TEST_F(CliTest, DataFileMistakesAreErrorsNamingFileAndLine) {
  StartServer();
  const std::vector<std::string> xor_learn = {"learn", "--layers", "2,4,1", "--learning-rate", "0.5", "--momentum",
                                              "0.9", "--tolerance", "0.1", "--max-passes", "10"};
  const std::vector<std::string> line_learn = {"learn", "--layers", "1,2,1", "--learning-rate", "0.5", "--momentum",
                                               "0.9", "--tolerance", "0.1", "--max-passes", "10"};
  // Each name is "class-" and 15 digits, 21 characters. With "classes=" and the 299 commas between
  // them, 300 names take 8 + 6300 + 299 = 6607 bytes, above the limit of 4096.
  std::string many_classes = "x,kind\n";
  for (int k = 0; k < 300; ++k) many_classes += "0,class-" + std::to_string(100000000000000 + k) + "\n";
  const std::string wide_low = "0.1234567890123456", wide_high = "1234567.891234567";
  std::string wide_rows[2];
  for (int j = 0; j < 150; ++j) {
    wide_rows[0] += wide_low + ",";
    wide_rows[1] += wide_high + ",";
  }
  // A range is the low bound, a colon and the high bound: 18 + 1 + 17 = 36 characters. 150 of them
  // with 149 commas and the 13 characters of the annotation's name make 5400 + 149 + 13 = 5562
  // bytes. The sum holds only while both numbers are written back exactly as they stand here.
  const std::size_t wide_bytes =
      std::string("scale_inputs=").size() + 150 * (wide_low.size() + 1 + wide_high.size()) + 149;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the file's path is added last
    std::string content;
    std::string error;  // after "cogniflux: " and the path, where it starts with ':'
  };
  // The cases fall into two groups. An error that starts with a colon concerns the file, and its
  // path is put in front; one that starts with an option's name concerns what the options and the
  // data say together, and no path is expected.
  const std::vector<Case> cases = {
      {"mistyped first row", xor_learn, "0,O,0\n0,1,1\n1,0,1\n", ":1: value 2, \"O\", is not a number"},
      {"NaN in think's first row", {"think"}, "0.2,nan\n0.3,0.1\n", ":1: value 2, \"nan\", is not a number"},
      {"infinity in a table", {"think"}, "0 0\n0 inf\n", ":2: value 2, \"inf\", is not a number"},
      {"NaN target in learn", xor_learn, "0 0 0\n0 1 nan\n", ":2: value 3, \"nan\", is not a number"},
      {"target past 1", line_learn, "x,y\n0,0\n1,2\n",
       ":3: target 1 is 2, outside [0, 1]: the network's outputs (sigmoids) cannot reach it; --scale maps the targets "
       "into [0, 1] from the data's smallest and largest, and think maps the outputs back"},
      {"classes unlike the last layer", With(xor_learn, {"--classes"}), "0,0,no\n0,1,yes\n1,1,maybe\n",
       "--classes: the data holds 3 classes (maybe, no, yes), so the last layer of --layers must be 3, not 1"},
      {"one class only", With(line_learn, {"--label-column", "2"}), "0,cat\n1,cat\n",
       "--classes: the data holds one class only (cat): there is nothing to tell apart"},
      {"label column not in the header", With(xor_learn, {"--label-column", "kind"}), "a,b,c\n0,0,no\n",
       ": --label-column \"kind\": the header has no such column (it has a, b, c)"},
      {"class names past an annotation",
       {"learn", "--layers", "1,2,300", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance", "0.1",
        "--classes"},
       many_classes,
       "--classes: the names of the 300 classes take " + std::to_string(8 + 300 * 21 + 299) +
           " bytes in the network's annotation \"classes\", more than the 4096 an annotation may hold"},
      {"scale ranges past an annotation",
       {"learn", "--layers", "150,2,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance", "0.1",
        "--scale"},
       wide_rows[0] + "0\n" + wide_rows[1] + "1\n",
       "--scale: the ranges of 150 input columns take " + std::to_string(wide_bytes) +
           " bytes in the network's annotation \"scale_inputs\", more than the 4096 an annotation may hold"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, so that no case reads what another has left behind.
    const std::string path = Write("case" + std::to_string(n++), c.content);
    CliRun run = Cli(With(c.args, {path}));
    EXPECT_EQ(run.Exit(), 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cogniflux: " + (c.error.front() == ':' ? path : std::string()) + c.error + "\n");
  }
  EXPECT_TRUE(NetworkFiles().empty());
  EXPECT_EQ(server_->Stderr().find("learn from"), std::string::npos) << "no request reached the server";
}

// Headerless tables separated by blanks or tabs read as the same patterns as the FANN file, and think's
// output, fed back to think, gives the same output again.
TEST_F(CliTest, TablesAndThinksOwnOutputAreRead) {
  StartServer();
  CliRun fann = Cli(With(kXorLearn, {kData + "/xor.data"}));
  ASSERT_EQ(fann.Exit(), 0) << fann.err;
  // The doubled blank and the leading blank are there on purpose: a run of blanks counts as one
  // separator and one at the start of a line as none.
  CliRun blanks = Cli(With(kXorLearn, {Write("xor-table", "0 0 0\n0  1 1\n1 0 1\n 1 1 0\n")}));
  ASSERT_EQ(blanks.Exit(), 0) << blanks.err;
  // This table has a header row, which must be recognised as names and not be taken for a pattern.
  CliRun tabs = Cli(With(kXorLearn, {Write("xor.tsv", "x1\tx2\ty\n0\t0\t0\n0\t1\t1\n1\t0\t1\n1\t1\t0\n")}));
  ASSERT_EQ(tabs.Exit(), 0) << tabs.err;
  EXPECT_EQ(blanks.out, fann.out);
  EXPECT_EQ(tabs.out, fann.out);
  const std::vector<std::string> files = NetworkFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1], files[0]);
  EXPECT_EQ(files[2], files[0]);

  CliRun think = Cli({"think", kData + "/xor-inputs.csv"});
  ASSERT_EQ(think.Exit(), 0) << think.err;
  ExpectXorTable(think.out, '\t');
  // A row of think's output is the two inputs followed by the output, three columns. --inputs 2
  // keeps the first two and leaves out the old result, so the same inputs give the same text
  // again.
  CliRun again = Cli({"think", "--inputs", "2", Write("think-output", think.out)});
  ASSERT_EQ(again.Exit(), 0) << again.err;
  EXPECT_EQ(again.out, think.out);
  CliRun piped = Shell("\"$CLI\" think " + kData + "/xor-inputs.csv | \"$CLI\" think --inputs 2 -");
  ASSERT_EQ(piped.Exit(), 0) << piped.err;
  EXPECT_EQ(piped.out, think.out);

  CliRun probabilities = Cli({"think", "--probabilities", kData + "/xor-inputs.csv"});
  EXPECT_EQ(probabilities.Exit(), 1);
  EXPECT_EQ(probabilities.err,
            "cogniflux: --probabilities: the network has no classes (it was not trained with --classes)\n");
}

TEST_F(CliTest, VersionUnknownCommandAndParserMessages) {
  CliRun client = Cli({"--version"});
  EXPECT_EQ(client.Exit(), 0);
  EXPECT_EQ(client.out.rfind("cogniflux ", 0), 0u) << client.out;
  ChildProcess server;
  ASSERT_TRUE(server.Start(kServer, {"--version"}));
  CliRun server_version = Finish(server);
  EXPECT_EQ(server_version.Exit(), 0);
  EXPECT_EQ(server_version.out, "cogniflux-server " + client.out.substr(std::string("cogniflux ").size()));

  // The commands as --help lists them, in its order.
  std::string commands;
  bool listed = false;
  for (const std::string& line : Lines(Cli({"--help"}).out)) {
    if (listed && line.size() > 2 && line[2] != ' ') {
      commands += (commands.empty() ? "" : ", ") + Split(line.substr(2), ' ')[0];
    }
    listed = listed || line == "Subcommands:";
  }
  EXPECT_NE(commands.find("learn, think, "), std::string::npos) << commands;
  EXPECT_NE(commands.find(", wait, "), std::string::npos) << commands;
  CliRun unknown = Cli({"lern", "--layers", "2,4,1"});
  EXPECT_EQ(unknown.Exit(), 2);
  EXPECT_EQ(unknown.err, "cogniflux: unknown command 'lern'; the commands are " + commands + "\n");
  CliRun none = Cli({});
  EXPECT_EQ(none.Exit(), 2);
  EXPECT_EQ(none.err, "cogniflux: a command is needed: " + commands + " (--help tells more)\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"think", "--bogus", "x"}, {"learn", "--layers"}, {"--bogus"}}) {
    CliRun run = Cli(args);
    EXPECT_EQ(run.Exit(), 2) << args[0];
    EXPECT_EQ(run.err.rfind("cogniflux: ", 0), 0u) << run.err;
  }
  // A generation is named as out of range or as no number at all; nothing is asked of a server.
  const std::string range =
      " is not a generation: 0 is the newest network, -1 to -99 the older ones (-4 the oldest of the five kept by "
      "default)\n";
  const struct {
    std::vector<std::string> args;
    std::string said;
  } generations[] = {
      {{"think", "-g", "1", "-"}, "1" + range},
      {{"export", "--generation", "-100"}, "-100" + range},
      {{"remove", "-g", "x"}, "'x'" + range},
      {{"info", "-g", "-2x"}, "'-2x'" + range},
      {{"curve", "-g", "99999999999", "-o", "c.svg"}, "99999999999" + range},
  };
  for (const auto& c : generations) {
    CliRun run = Cli(c.args);
    EXPECT_EQ(run.Exit(), 2) << c.args[0];
    EXPECT_EQ(run.err.rfind("cogniflux: --generation: " + c.said, 0), 0u) << run.err;
  }
}

// The bash completion offers every command the parser knows, and every option of each (--help-all aside).
TEST_F(CliTest, TheCompletionKnowsEveryCommandAndOption) {
  auto complete = [&](const std::string& words) {
    ChildProcess bash;
    // Does by hand what bash does on Tab: it fills COMP_WORDS, points COMP_CWORD at the last word,
    // which is the one to complete, calls the function and prints what it left in COMPREPLY, one
    // word per line.
    EXPECT_TRUE(bash.Start("/bin/bash", {"-c", "source '" + kCompletion + "'; COMP_WORDS=(cogniflux " + words +
                                                   "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _cogniflux; "
                                                   "printf '%s\\n' \"${COMPREPLY[@]}\""}));
    CliRun run = Finish(bash);
    EXPECT_EQ(run.Exit(), 0) << run.err;
    const std::vector<std::string> offered = Lines(run.out);
    return std::set<std::string>(offered.begin(), offered.end());
  };
  // The first word of each line of a --help section ("  -g,--generation INT ..." gives -g and --generation).
  auto section = [](const std::string& help, const std::string& title) {
    std::vector<std::string> words;
    bool in = false;
    for (const std::string& line : Lines(help)) {
      // An empty line or one without indentation ends a section, and it starts the wanted one only
      // if it equals the title. The heading is not collected itself, since the next test passes
      // over lines that do not start with a blank.
      if (line.empty() || line[0] != ' ') in = line == title;
      if (!in || line.size() < 3 || line[2] == ' ' || line[0] != ' ') continue;
      for (const std::string& word : Split(Split(line.substr(2), ' ')[0], ',')) words.push_back(word);
    }
    return words;
  };
  const std::vector<std::string> commands = section(Cli({"--help"}).out, "Subcommands:");
  ASSERT_FALSE(commands.empty());
  // The quoted empty string is an empty word after the program's name, the state in which every
  // command is still possible.
  const std::set<std::string> first = complete("''");
  for (const std::string& command : commands) {
    EXPECT_EQ(first.count(command), 1u) << command;
    const std::set<std::string> options = complete(command + " -");
    for (const std::string& option : section(Cli({command, "--help"}).out, "Options:")) {
      if (option != "--help-all") {
        EXPECT_EQ(options.count(option), 1u) << command << " " << option;
      }
    }
  }
  // Compared as whole sets, unlike the checks above: a value offered here that is not expected
  // fails as well as a missing one.
  EXPECT_EQ(complete("learn --data-format ''"), (std::set<std::string>{"auto", "fann", "csv", "table"}));
}

// A server started in the background is used as soon as `wait` returns; without one, wait says so at its
// timeout.
TEST_F(CliTest, WaitReturnsOnceTheServerAnswers) {
  CliRun alone = Cli({"wait", "--timeout", "0.5"});
  EXPECT_EQ(alone.Exit(), 1);
  EXPECT_EQ(alone.err, "cogniflux: no answer within 0.5 s: the server is not running: nothing owns " +
                           std::string(protocol::kServerSignature) +
                           " on the session bus (start cogniflux-server first)\n");
  // The server is started without StartServer, which would wait for the name by itself and so hide
  // whether the wait command does its job. Three rounds give a race between start and request more
  // than one chance to show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    server_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server_->Start(kServer, {"--data-dir", work_.File("data")}));
    CliRun wait = Cli({"wait"});
    ASSERT_EQ(wait.Exit(), 0) << wait.err;
    EXPECT_EQ(wait.out + wait.err, "");
    CliRun learn = Cli(With(kXorLearn, {kData + "/xor.data"}));
    EXPECT_EQ(learn.Exit(), 0) << learn.err;
    ASSERT_EQ(Cli({"quit"}).Exit(), 0);
    // The old server must have ended before the next round starts another on the same bus and the
    // same data directory.
    server_->Wait(seconds(20));
  }
}

// On a bus that can start the server (the service file of its typed name is installed), the first request
// starts it.
TEST_F(CliTest, AnInstalledServerIsStartedOnTheFirstRequest) {
  test_support::TempDir bus_dir("cogniflux-cli-activation");
  const std::string address = "unix:path=" + bus_dir.File("bus");
  const std::string services = bus_dir.File("services");
  ASSERT_EQ(mkdir(services.c_str(), 0755), 0);
  std::ofstream(services + "/cogniflux.service")
      << "[D-BUS Service]\nName=" << protocol::kCognifluxBusName << "\nExec=" << kServer << " --data-dir "
      << work_.File("data") << "\n";
  std::ofstream(bus_dir.File("bus.conf"))
      << "<busconfig><type>session</type><listen>" << address << "</listen><servicedir>" << services
      << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
         "eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
         "</busconfig>\n";
  ChildProcess daemon;
  // The server the daemon starts inherits its environment, so that names the daemon's own bus.
  ASSERT_TRUE(daemon.Start("dbus-daemon",
                           {"--config-file=" + bus_dir.File("bus.conf"), "--nofork", "--print-address=1"},
                           {.env = {{"DBUS_SESSION_BUS_ADDRESS", address}}}));
  ASSERT_TRUE(daemon.WaitForOutput("unix:", seconds(20)));
  const ChildOptions on_that_bus = {
      .env = {{"DBUS_SESSION_BUS_ADDRESS", address}}, .unset_env = {}, .working_directory = work_.path()};
  ChildProcess learn;
  ASSERT_TRUE(learn.Start(kCli, With(kXorLearn, {kData + "/xor.data"}), on_that_bus));
  CliRun run = Finish(learn);
  EXPECT_EQ(run.Exit(), 0) << run.err;
  ASSERT_FALSE(Lines(run.out).empty()) << run.err;
  EXPECT_EQ(Lines(run.out).front(), "OK");
  ChildProcess quit;
  ASSERT_TRUE(quit.Start(kCli, {"quit"}, on_that_bus));
  EXPECT_EQ(Finish(quit).Exit(), 0);
  EXPECT_EQ(NetworkFiles().size(), 1u);
}

TEST_F(CliTest, QuitStopsTheServer) {
  StartServer();
  CliRun quit = Cli({"quit"});
  EXPECT_EQ(quit.Exit(), 0) << quit.err;
  // A server ended by a signal would not count as exited, so these checks demand that it shut down
  // by itself.
  ChildProcess::Status status = server_->Wait(seconds(20));
  EXPECT_TRUE(status.exited) << status.Describe();
  EXPECT_EQ(status.exit_code, 0);
}

class CliControlTest : public CliTest {
 protected:
  // Starts the endless learn under `signature` and waits until the server trains it.
  std::unique_ptr<ChildProcess> StartEndlessLearn(const std::string& signature) {
    auto learn = StartCli(With(kEndlessLearn, {"--as", signature, kData + "/xor.data"}));
    // A status that lists the learn is the proof that the server has taken it; the mere start of
    // the client is not. The status is asked up to 2000 times, with 10 milliseconds between two
    // requests.
    for (int i = 0; i < 2000; ++i) {
      CliRun status = Cli({"status"});
      EXPECT_EQ(status.Exit(), 0) << status.err;
      if (status.out.find("running learns: 1\n") != std::string::npos) {
        // Kept for the tests that look at the text. Asking again later could show another state.
        status_ = status.out;
        return learn;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "the learn never ran: " << learn->Stderr();
    return learn;
  }

  // The learn's end after its cancel: within a second, "Training cancelled", exit 1, nothing stored.
  void ExpectCancelled(ChildProcess& learn) {
    // This learn cannot end by itself, so an end within the second is the work of the cancel.
    ChildProcess::Status status = learn.Wait(seconds(1));
    ASSERT_FALSE(status.timed_out) << "the learn still runs a second after its cancel";
    EXPECT_EQ(status.exited ? status.exit_code : -1, 1) << status.Describe();
    EXPECT_NE(learn.Stderr().find("cogniflux: the server answered: Training cancelled\n"), std::string::npos)
        << learn.Stderr();
    EXPECT_TRUE(NetworkFiles().empty()) << "a cancelled learn stores nothing";
  }

  std::string status_;  // the status that showed the learn running
};

TEST_F(CliControlTest, StatusShowsTheServerAndEveryRunningLearn) {
  StartServer();
  CliRun idle = Cli({"status"});
  ASSERT_EQ(idle.Exit(), 0) << idle.err;
  EXPECT_EQ(idle.out.rfind("version: ", 0), 0u) << idle.out;
  EXPECT_NE(idle.out.find("\ndata directory: " + work_.File("data")), std::string::npos) << idle.out;
  EXPECT_NE(idle.out.find("\nrunning learns: 0\n"), std::string::npos) << idle.out;
  CliRun json = Cli({"status", "--json"});
  ASSERT_EQ(json.Exit(), 0) << json.err;
  EXPECT_EQ(json.out.front(), '{') << json.out;
  EXPECT_NE(json.out.find("\"running\":[]"), std::string::npos) << json.out;

  const std::string signature = "application/x-vnd.cogniflux-cli-status";
  // The learn gets a signature of its own, so the line searched for in the status can only be that
  // of this learn.
  auto learn = StartEndlessLearn(signature);
  EXPECT_NE(status_.find("\n  " + signature + "  token "), std::string::npos) << status_;
  // The learn may be listed before its patterns are read ("learned 0/0"); its count of four follows.
  for (int i = 0; i < 2000 && status_.find("/4  ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    status_ = Cli({"status"}).out;
  }
  EXPECT_NE(status_.find("/4  "), std::string::npos) << "pass, learned of the four patterns: " << status_;
  // The learn has no bound and must be ended, or it would still be training when the fixture stops
  // the server.
  ASSERT_EQ(Cli({"cancel", "--as", signature}).Exit(), 0);
  ExpectCancelled(*learn);
}

TEST_F(CliControlTest, CancelFromAnotherProcessEndsTheLearn) {
  StartServer();
  const std::string signature = "application/x-vnd.cogniflux-cli-cancel";
  auto learn = StartEndlessLearn(signature);
  // The learning process holds the signature's name; the cancel goes through it, and a token that is not
  // the learn's cancels nothing.
  CliRun other = Cli({"cancel", "--as", signature, "--token", "not-the-learns"});
  ASSERT_EQ(other.Exit(), 0) << other.err;
  EXPECT_EQ(other.out, "cancelled: 0\n");
  // The wrong token must leave the learn alone, and a count of 0 is still a success for the
  // command. The learn has to be running here for the second cancel to show anything.
  EXPECT_TRUE(learn->Running());
  CliRun cancel = Cli({"cancel", "--as", signature});
  ASSERT_EQ(cancel.Exit(), 0) << cancel.err;
  EXPECT_EQ(cancel.out, "cancelled: 1\n");
  ExpectCancelled(*learn);
  // Once the learn has ended there is nothing left to cancel. That is reported as 0 with status 0,
  // so a script may cancel without knowing whether a learn is running.
  CliRun nothing = Cli({"cancel", "--as", signature});
  ASSERT_EQ(nothing.Exit(), 0) << nothing.err;
  EXPECT_EQ(nothing.out, "cancelled: 0\n");
}

TEST_F(CliControlTest, AnInterruptCancelsTheLearn) {
  StartServer();
  // The second round waits for exactly one running learn, so it also shows that the server has let
  // go of the first.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto learn = StartEndlessLearn("application/x-vnd.cogniflux-cli");  // the default signature
    ASSERT_TRUE(learn->Signal(sig));
    ExpectCancelled(*learn);
    EXPECT_NE(learn->Stderr().find("cancelling the training"), std::string::npos) << learn->Stderr();
  }
}

// A stand-in for the server's typed interface that takes a learn (its job queued) and its job's cancel but never
// ends the job: the second interrupt stops the wait.
class CancelTakingServer : public TestClient {
 public:
  CancelTakingServer() : TestClient(protocol::kServerSignature) {
    hooks_.learn = Learn;
    interface_ = protocol::Cogniflux_Interface(hooks_);
    job_interface_ = protocol::Learn_Interface(Cancel);
    ok_ = RequestName(protocol::kCognifluxBusName) == B_OK;
    server_ = std::make_unique<BBusObject>(this, protocol::kCognifluxPath);
    ok_ = ok_ && server_->AddInterface(&interface_, this) == B_OK && server_->Publish() == B_OK;
  }
  ~CancelTakingServer() override {
    Stop();
    job_.reset();
    server_.reset();
  }
  bool ok() const { return ok_; }
  // The application the learn named, once it came.
  bool WaitForLearn(std::string* application) { return Wait([&] { return !learned_.empty(); }, application, &learned_); }
  // The path of the job whose Cancel came.
  bool WaitForCancel(std::string* path) { return Wait([&] { return !cancelled_.empty(); }, path, &cancelled_); }

 private:
  static void Learn(BBusCall* call, void* state) {
    CancelTakingServer* self = static_cast<CancelTakingServer*>(state);
    const std::string path = std::string(protocol::kLearnPathPrefix) + "1";
    self->job_ = std::make_unique<BBusObject>(self, path.c_str());
    self->job_->AddInterface(&self->job_interface_, self);
    self->job_->SetProperty(protocol::kLearnInterface, "State", BBusValue::String(protocol::kLearnQueued));
    self->job_->Publish();
    call->Reply({BBusValue::ObjectPath(path)});
    std::string application;
    call->ArgumentAt(0).GetString(&application);
    self->Note(&self->learned_, application);
  }
  static void Cancel(BBusCall* call, void* state) {
    call->Reply();
    static_cast<CancelTakingServer*>(state)->Note(&static_cast<CancelTakingServer*>(state)->cancelled_, call->Path());
  }
  void Note(std::string* what, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    *what = value;
    changed_.notify_all();
  }
  template <typename P>
  bool Wait(P ready, std::string* out, const std::string* what) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, seconds(20), ready)) return false;
    *out = *what;
    return true;
  }

  protocol::CognifluxHooks hooks_;
  bus_interface_info interface_;
  bus_interface_info job_interface_;
  std::unique_ptr<BBusObject> server_;
  std::unique_ptr<BBusObject> job_;  // loop thread
  bool ok_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string learned_;
  std::string cancelled_;
};

TEST_F(CliControlTest, TheFirstInterruptCancelsTheOwnLearnAndTheSecondStopsTheWait) {
  CancelTakingServer server;
  ASSERT_TRUE(server.ok());
  server.Start();
  auto learn = StartCli(With(kEndlessLearn, {kData + "/xor.data"}));
  std::string application;
  ASSERT_TRUE(server.WaitForLearn(&application)) << learn->Stderr();
  EXPECT_EQ(application, "application/x-vnd.cogniflux-cli");
  ASSERT_TRUE(learn->Signal(SIGINT));
  std::string cancelled;
  ASSERT_TRUE(server.WaitForCancel(&cancelled)) << learn->Stderr();
  EXPECT_EQ(cancelled, std::string(protocol::kLearnPathPrefix) + "1") << "the cancel goes to the learn's own job";
  EXPECT_FALSE(learn->Wait(milliseconds(200)).exited) << "it waits for the server's end of the learn";
  ASSERT_TRUE(learn->Signal(SIGINT));
  ChildProcess::Status status = learn->Wait(seconds(1));
  ASSERT_TRUE(status.exited) << status.Describe();
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(learn->Stderr(),
            "cogniflux: cancelling the training; interrupt again to stop waiting\n"
            "cogniflux: interrupted again before the cancelled training ended\n");
}

TEST_F(CliControlTest, ControlRequestsNeedARunningServer) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"cancel"}, {"status"}}) {
    CliRun run = Cli(args);
    EXPECT_EQ(run.Exit(), 1) << args[0];
    EXPECT_NE(run.err.find("the server is not running"), std::string::npos) << run.err;
  }
}

// The rows of `cogniflux list` after its header, each split at its runs of spaces.
std::vector<std::vector<std::string>> ListRows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  const std::vector<std::string> lines = Lines(out);
  // Starts at 1 to leave out the header. The rows are split at blanks, so each value must be free
  // of blanks for the column numbers in the tests to hold.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::vector<std::string> row;
    for (std::string field; in >> field;) row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

class CliNetworksTest : public CliTest {
 protected:
  // The client prints one JSON object per line, the newest network first, so index i is generation
  // -i. The default argument repeats the client's own default signature and must follow it if that
  // changes. A line that is no JSON makes the parse throw, which fails the test.
  std::vector<nlohmann::json> ListJson(const std::string& signature = "application/x-vnd.cogniflux-cli") {
    CliRun list = Cli({"list", "--json", "--as", signature});
    EXPECT_EQ(list.Exit(), 0) << list.err;
    std::vector<nlohmann::json> objects;
    for (const std::string& line : Lines(list.out)) objects.push_back(nlohmann::json::parse(line));
    return objects;
  }
};

TEST_F(CliNetworksTest, ListAndInfoShowHowEachNetworkWasTrained) {
  StartServer();
  CliRun xor_learn = Cli(With(kXorLearn, {kData + "/xor.data"}));
  ASSERT_EQ(xor_learn.Exit(), 0) << xor_learn.err;
  CliRun ring_learn = Cli(With(kRingLearn, {"--tolerated-failures", "3", kData + "/ring.csv"}));
  ASSERT_EQ(ring_learn.Exit(), 0) << ring_learn.err;

  CliRun list = Cli({"list"});
  ASSERT_EQ(list.Exit(), 0) << list.err;
  EXPECT_EQ(Lines(list.out).front().rfind("GENERATION  CREATED", 0), 0u) << list.out;
  const std::vector<std::vector<std::string>> rows = ListRows(list.out);
  ASSERT_EQ(rows.size(), 2u) << list.out;
  // generation, created, layers, passes, unlearned, error, origin, id; the newest first.
  ASSERT_EQ(rows[0].size(), 8u) << list.out;
  EXPECT_EQ(rows[0][0], "0");
  EXPECT_EQ(rows[0][2], "3,8,1");
  EXPECT_EQ("passes: " + rows[0][3], Lines(ring_learn.out)[1]);
  EXPECT_EQ(rows[0][4], "3");
  EXPECT_EQ(rows[0][6], "trained");
  ASSERT_EQ(rows[1].size(), 8u) << list.out;
  EXPECT_EQ(rows[1][0], "-1");
  EXPECT_EQ(rows[1][2], "2,4,1");
  EXPECT_EQ("passes: " + rows[1][3], Lines(xor_learn.out)[1]);
  EXPECT_EQ(rows[1][4], "0");

  const std::vector<nlohmann::json> objects = ListJson();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0]["generation"], 0);
  EXPECT_EQ(objects[0]["random_seed"], 1);
  EXPECT_EQ(objects[0]["patterns"], 240);
  EXPECT_EQ(objects[0]["annotations"]["bias_input"], "1");
  EXPECT_EQ(objects[1]["generation"], -1);
  EXPECT_EQ(objects[1]["random_seed"], 42);
  EXPECT_EQ(objects[1]["patterns"], 4);
  EXPECT_EQ(objects[1]["learning_rate"], 0.5);
  EXPECT_EQ(objects[1]["created"].get<std::string>().back(), 'Z');
  // Each network's id, in the table as in the JSON, and distinct.
  for (size_t g = 0; g < 2; ++g) {
    ASSERT_TRUE(objects[g]["network_id"].is_string()) << objects[g].dump();
    EXPECT_EQ(objects[g]["network_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(rows[g][7], objects[g]["network_id"]) << g;
  }
  EXPECT_NE(objects[0]["network_id"], objects[1]["network_id"]);

  CliRun info = Cli({"info", "-g", "-1"});
  ASSERT_EQ(info.Exit(), 0) << info.err;
  EXPECT_NE(info.out.find("\nrandom_seed: 42\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\nlayers: 2,4,1\n"), std::string::npos) << info.out;
  const std::string passes = Lines(xor_learn.out)[1].substr(8);
  EXPECT_NE(info.out.find(" points up to pass " + passes + "; error "), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("; below the square of the tolerance 0.1 first at pass "), std::string::npos)
      << info.out;
  CliRun ring_info = Cli({"info"});
  ASSERT_EQ(ring_info.Exit(), 0) << ring_info.err;
  EXPECT_NE(ring_info.out.find("annotations:\n  bias_input=1\n"), std::string::npos) << ring_info.out;

  CliRun missing = Cli({"info", "-g", "-3"});
  EXPECT_EQ(missing.Exit(), 1);
  EXPECT_EQ(missing.err.rfind("cogniflux: the server answered: Network not found", 0), 0u) << missing.err;
}

// flowers.csv: four measurements and a species name, with a header. The species become three outputs, the
// names are kept with the network, and think prints the species.
TEST_F(CliNetworksTest, ClassesAreLearnedAndThinkPrintsTheClass) {
  StartServer();
  // The layers follow from the data: four measurements go in, and each of the three species has an
  // output of its own.
  const std::vector<std::string> learn = {"learn", "--layers", "4,6,3", "--learning-rate", "0.3", "--momentum",
                                          "0.9", "--tolerance", "0.2", "--seed", "1", "--max-passes", "50000",
                                          "--scale"};
  const std::string flowers = kData + "/flowers.csv";
  CliRun by_name = Cli(With(learn, {"--label-column", "species", flowers}));
  ASSERT_EQ(by_name.Exit(), 0) << by_name.err;
  EXPECT_EQ(Lines(by_name.out).back(), "unlearned: 0");
  // The species in the first column, named by its number: the same patterns, so the same network.
  std::string moved;
  // Moves the last column to the front in each line, the header included: "a,b,c" becomes "c,a,b".
  // The measurements keep their order, so the patterns stay the same.
  for (const std::string& line : Lines(test_support::ReadWholeFile(flowers))) {
    const std::size_t comma = line.rfind(',');
    moved += line.substr(comma + 1) + "," + line.substr(0, comma) + "\n";
  }
  CliRun by_number = Cli(With(learn, {"--label-column", "1", Write("moved.csv", moved)}));
  ASSERT_EQ(by_number.Exit(), 0) << by_number.err;
  EXPECT_EQ(by_number.out, by_name.out);
  // --classes without a column takes the last one, which is where the species stands in the
  // original file.
  CliRun last_column = Cli(With(learn, {"--classes", flowers}));
  ASSERT_EQ(last_column.Exit(), 0) << last_column.err;
  const std::vector<std::string> files = NetworkFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1], files[0]);
  EXPECT_EQ(files[2], files[0]);

  const std::vector<nlohmann::json> objects = ListJson();
  ASSERT_FALSE(objects.empty());
  const nlohmann::json& annotations = objects[0]["annotations"];
  // The names are stored in alphabetical order, and that order says which output belongs to which
  // class.
  EXPECT_EQ(annotations["classes"], "setosa,versicolor,virginica");
  EXPECT_EQ(annotations["scale_inputs"], "4.4:7.1,2:3.8,0.9:6.2,0.1:2.2") << "the columns' smallest and largest";
  EXPECT_FALSE(annotations.contains("scale_targets")) << "classes are not scaled";

  // Every training row thinks its own species: with none unlearned, the right output is the highest.
  CliRun think = Cli({"think", "--label-column", "species", flowers});
  ASSERT_EQ(think.Exit(), 0) << think.err;
  const std::vector<std::string> rows = Lines(test_support::ReadWholeFile(flowers));
  const std::vector<std::string> lines = Lines(think.out);
  // The file has one line more than the output, its header, so line k of the output belongs to row
  // k + 1 of the file.
  ASSERT_EQ(lines.size() + 1, rows.size()) << think.out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::vector<std::string> fields = Split(lines[k], '\t');
    // Five fields: the four measurements and the class, with the three outputs left out.
    ASSERT_EQ(fields.size(), 5u) << lines[k];
    const std::vector<std::string> given = Split(rows[k + 1], ',');
    EXPECT_EQ(fields[4], given[4]) << rows[k + 1];
    for (int j = 0; j < 4; ++j) EXPECT_EQ(std::stod(fields[j]), std::stod(given[j])) << "the inputs as given, unscaled";
  }
  // With the outputs; and think's own output fed back to think.
  CliRun probabilities = Cli({"think", "--probabilities", "--format", "csv", "--label-column", "5", flowers});
  ASSERT_EQ(probabilities.Exit(), 0) << probabilities.err;
  const std::vector<std::string> first = Split(Lines(probabilities.out).front(), ',');
  // Eight fields: the four measurements, the class and now the three outputs as well. The class
  // keeps its place at index 4.
  ASSERT_EQ(first.size(), 8u) << probabilities.out;
  EXPECT_EQ(first[4], Split(lines.front(), '\t')[4]);
  CliRun again = Cli({"think", "--inputs", "4", Write("flowers-think", think.out)});
  ASSERT_EQ(again.Exit(), 0) << again.err;
  EXPECT_EQ(again.out, think.out);
  CliRun info = Cli({"info"});
  ASSERT_EQ(info.Exit(), 0) << info.err;
  EXPECT_NE(info.out.find("annotations:\n  classes=setosa,versicolor,virginica\n"), std::string::npos) << info.out;
  CliRun labelled = Cli({"think", flowers});
  EXPECT_EQ(labelled.Exit(), 1);
  EXPECT_EQ(labelled.err, "cogniflux: " + flowers + ":2: value 5, \"setosa\", is not a number (--label-column or --inputs "
                          "leaves out a column of class labels)\n");
}

// --scale on a regression whose target is far outside [0, 1]: think takes and prints the data's own units,
// with the constant input added after the scaling.
TEST_F(CliNetworksTest, ScaledTargetsComeBackInTheDataUnits) {
  StartServer();
  std::string data = "x,y\n";
  // Writes y = 100 + x for x from 0 to 100 in steps of 10: the loop's 5 gives "50,150".
  for (int x = 0; x <= 10; ++x) data += std::to_string(x * 10) + "," + std::to_string(100 + 10 * x) + "\n";
  // The constant input too: a scaled input of 0 would otherwise reach the hidden layer as nothing at all.
  CliRun learn = Cli({"learn", "--layers", "2,3,1", "--bias-input", "--learning-rate", "0.5", "--momentum", "0.9",
                      "--tolerance", "0.05", "--seed", "1", "--max-passes", "200000", "--scale",
                      Write("line.csv", data)});
  ASSERT_EQ(learn.Exit(), 0) << learn.err;
  const std::vector<nlohmann::json> objects = ListJson();
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects[0]["annotations"]["scale_inputs"], "0:100");
  EXPECT_EQ(objects[0]["annotations"]["scale_targets"], "100:200");
  CliRun think = Cli({"think", Write("x.csv", "0\n50\n100\n")});
  ASSERT_EQ(think.Exit(), 0) << think.err;
  const std::vector<std::string> lines = Lines(think.out);
  ASSERT_EQ(lines.size(), 3u) << think.out;
  const double expected[3][2] = {{0, 100}, {50, 150}, {100, 200}};
  for (int k = 0; k < 3; ++k) {
    const std::vector<std::string> fields = Split(lines[k], '\t');
    ASSERT_EQ(fields.size(), 2u) << lines[k];
    EXPECT_EQ(std::stod(fields[0]), expected[k][0]);
    // Within the tolerance, a twentieth of the targets' range of 100.
    EXPECT_NEAR(std::stod(fields[1]), expected[k][1], 5) << lines[k];
  }
}

// With the real server: a process that holds the client's signature and does not pass the look-up on to the
// server. Had the think gone on to wait for the name, it would have printed the scaled network's outputs in
// [0, 1] instead of the data's units once the name was free.
// The client owns no name: another process that holds the signature's name is no part of a think.
TEST_F(CliNetworksTest, AThinkNeedsNoNameAnotherProcessHolds) {
  StartServer();
  const std::string signature = "application/x-vnd.cogniflux-cli-held";
  CliRun learn = Cli({"learn", "--layers", "1,3,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance",
                      "0.05", "--seed", "1", "--max-passes", "10", "--keep-unconverged", "--scale", "--as", signature,
                      Write("line.csv", "x,y\n0,100\n50,150\n100,200\n")});
  ASSERT_EQ(learn.Exit(), 0) << learn.err;
  auto holder = std::make_unique<TestClient>(signature.c_str());
  ASSERT_EQ(holder->InitCheck(), B_OK);
  holder->Start();
  CliRun run = Cli({"think", "--as", signature, "--timeout", "20", Write("x.csv", "0\n50\n100\n")});
  EXPECT_EQ(run.Exit(), 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 3u) << run.out;
  BMessage relayed;
  EXPECT_FALSE(holder->WaitFor({protocol::kListNetworks}, milliseconds(200), &relayed)) << "nothing went to the holder";
}

TEST_F(CliNetworksTest, AnExportedNetworkImportedElsewhereThinksTheSame) {
  StartServer();
  ASSERT_EQ(Cli(With(kRingLearn, {"--tolerated-failures", "3", kData + "/ring.csv"})).Exit(), 0);
  CliRun to_file = Cli({"export", "-o", work_.File("ring.cflux")});
  ASSERT_EQ(to_file.Exit(), 0) << to_file.err;
  CliRun to_stdout = Cli({"export"});
  ASSERT_EQ(to_stdout.Exit(), 0) << to_stdout.err;
  const std::string exported = test_support::ReadWholeFile(work_.File("ring.cflux"));
  EXPECT_EQ(to_stdout.out, exported);
  const nlohmann::json file = nlohmann::json::parse(exported);
  EXPECT_EQ(file["format"], "cogniflux-network");
  EXPECT_EQ(file["version"], 1);
  // The export carries the text of the stored file unchanged inside its JSON, next to the lineage.
  EXPECT_EQ(file["network"], NetworkFiles().at(0));
  EXPECT_TRUE(file["lineage"]["curve"].is_array());

  const std::string another = "application/x-vnd.cogniflux-cli-another";
  CliRun imported = Cli({"import", "--as", another, work_.File("ring.cflux")});
  ASSERT_EQ(imported.Exit(), 0) << imported.err;
  const std::vector<nlohmann::json> listed = ListJson(another);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["origin"], "imported");
  // The seed comes from the lineage in the export, so its presence shows that the lineage was
  // imported along with the weights.
  EXPECT_EQ(listed[0]["random_seed"], 1);
  CliRun original = Cli({"think", "--inputs", "2", kData + "/ring.csv"});
  ASSERT_EQ(original.Exit(), 0) << original.err;
  // No --bias-input is given: the annotation came with the import, and think adds the constant
  // input from it.
  CliRun copy = Cli({"think", "--inputs", "2", "--as", another, kData + "/ring.csv"});
  ASSERT_EQ(copy.Exit(), 0) << copy.err;
  EXPECT_EQ(copy.out, original.out) << "the imported network gives the same bits";
  EXPECT_EQ(Lines(copy.out).size(), 240u);
  // Standard input serves too.
  CliRun piped = Shell("\"$CLI\" export | \"$CLI\" import --as " + another + " - >/dev/null && \"$CLI\" list --as " + another);
  ASSERT_EQ(piped.Exit(), 0) << piped.err;
  // Two rows: the import from the file above and the one from standard input. Importing the same
  // network twice stores it twice.
  EXPECT_EQ(ListRows(piped.out).size(), 2u) << piped.out;
}

// A network file itself, as another server's store holds it, is imported without a lineage.
TEST_F(CliNetworksTest, ANetworkFileIsImportedWithoutALineageAndThinksTheSame) {
  StartServer();
  ASSERT_EQ(Cli(With(kRingLearn, {"--tolerated-failures", "3", kData + "/ring.csv"})).Exit(), 0);
  const std::string another = "application/x-vnd.cogniflux-cli-bare";
  CliRun imported = Cli({"import", "--as", another, NetworkFilePath()});
  ASSERT_EQ(imported.Exit(), 0) << imported.err;
  EXPECT_EQ(imported.out, "imported as generation 0 (a network file: no lineage)\n");
  const std::vector<nlohmann::json> listed = ListJson(another);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["origin"], "imported");
  // A bare network file says nothing about its training, so the seed must be shown as unknown and
  // not as some number such as 0.
  EXPECT_TRUE(listed[0]["random_seed"].is_null()) << listed[0].dump();
  CliRun original = Cli({"think", "--inputs", "2", kData + "/ring.csv"});
  // The annotations went with the lineage: the constant input is asked for by hand.
  CliRun copy = Cli({"think", "--inputs", "2", "--bias-input", "--as", another, kData + "/ring.csv"});
  ASSERT_EQ(copy.Exit(), 0) << copy.err;
  EXPECT_EQ(copy.out, original.out) << "the imported network gives the same bits";
}

TEST_F(CliNetworksTest, AnOutputThatCannotBeWrittenSaysWhyAndLeavesNothing) {
  StartServer();
  ASSERT_EQ(Cli(With(kXorLearn, {kData + "/xor.data"})).Exit(), 0);
  ASSERT_EQ(::mkdir(work_.File("folder").c_str(), 0755), 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"export", "-o", work_.File("folder")}, "cogniflux: cannot write " + work_.File("folder") + ": it is a directory\n"},
      {{"export", "-o", work_.File("absent/x.cflux")},
       "cogniflux: cannot write " + work_.File("absent/x.cflux") + ": No such file or directory\n"},
      {{"curve", "-o", work_.File("folder")}, "cogniflux: cannot write " + work_.File("folder") + ": it is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    CliRun run = Cli(c.args);
    EXPECT_EQ(run.Exit(), 1);
    EXPECT_EQ(run.err, c.err);
    struct stat info;
    // The path with ".part" added is where an unfinished output would lie. It must be gone after a
    // failure, in whichever directory the target was.
    EXPECT_NE(stat((c.args.back() + ".part").c_str(), &info), 0) << "no part file left";
  }
}

TEST_F(CliNetworksTest, ImportRefusesWhatIsNoExportAndStoresNothing) {
  StartServer();
  ASSERT_EQ(Cli(With(kXorLearn, {kData + "/xor.data"})).Exit(), 0);
  ASSERT_EQ(Cli({"export", "-o", work_.File("xor.cflux")}).Exit(), 0);
  nlohmann::json file = nlohmann::json::parse(test_support::ReadWholeFile(work_.File("xor.cflux")));
  // Each variant is a copy of a valid export with one thing changed, so the refusal can only be
  // about that change.
  nlohmann::json broken = file;
  broken["network"] = "not a network";
  nlohmann::json other_layers = file;
  other_layers["lineage"]["layers"] = {2, 5, 1};
  nlohmann::json newer = file;
  newer["version"] = 2;
  // Some cases stop in the client, which can tell that the text is no export or has another
  // version. Others get past it: "0 1 2" looks like a network file and is refused only by the
  // server, whereas "17" already fails in the client.
  const struct {
    const char* name;
    std::string content;
    std::string error;  // the start of the complaint
  } cases[] = {
      {"not-json", "layers 2,4,1\n",
       "cogniflux: " + work_.File("not-json") + ": neither an export file of cogniflux (not a JSON object) nor a "
       "network file\n"},
      {"a number", "17", "cogniflux: " + work_.File("a number") + ": neither an export file of cogniflux"},
      {"a cut network file", "0 1 2\n", "cogniflux: the server answered: Network could not be imported: "},
      {"newer", newer.dump(), "cogniflux: " + work_.File("newer") + ": an export file of version 2"},
      {"broken", broken.dump(), "cogniflux: the server answered: Network could not be imported: "},
      {"layers", other_layers.dump(), "cogniflux: the server answered: Network could not be imported: the lineage's "
                                      "layers 2,5,1 are not the network's 2,4,1"},
  };
  const std::string another = "application/x-vnd.cogniflux-cli-import";
  for (const auto& c : cases) {
    CliRun run = Cli({"import", "--as", another, Write(c.name, c.content)});
    EXPECT_EQ(run.Exit(), 1) << c.name;
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << c.name << ": " << run.err;
  }
  CliRun missing = Cli({"import", work_.File("absent")});
  EXPECT_EQ(missing.Exit(), 1);
  EXPECT_EQ(missing.err, "cogniflux: cannot open " + work_.File("absent") + "\n");
  EXPECT_TRUE(ListJson(another).empty());
  // The one file left is that of the XOR learn, which the refused imports must not have added to.
  EXPECT_EQ(NetworkFiles().size(), 1u);
}

TEST_F(CliNetworksTest, RemoveLeavesTheGenerationsWithoutAHole) {
  StartServer();
  // Stored in this order, seed 5 is generation 0 and seed 1 is generation -4, so removing
  // generation -1 takes out seed 4.
  for (const char* seed : {"1", "2", "3", "4", "5"}) {
    ASSERT_EQ(Cli({"learn", "--layers", "2,4,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance", "0.1",
                   "--seed", seed, "--max-passes", "100000", kData + "/xor.data"})
                  .Exit(),
              0);
  }
  CliRun removed = Cli({"remove", "-g", "-1"});
  ASSERT_EQ(removed.Exit(), 0) << removed.err;
  EXPECT_EQ(removed.out, "removed generation -1\n");
  const std::vector<nlohmann::json> objects = ListJson();
  ASSERT_EQ(objects.size(), 4u);
  // The older networks move up by one: seed 3 was generation -2 and is now -1, and seed 1 is now
  // -3.
  const int seeds[] = {5, 3, 2, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(objects[i]["generation"], -i);
    EXPECT_EQ(objects[i]["random_seed"], seeds[i]);
  }
  EXPECT_EQ(NetworkFiles().size(), 4u);
  // -4 is still a valid number for a generation, so the client sends it and the refusal comes from
  // the server, with status 1. The missing option below is a usage error with status 2.
  CliRun gone = Cli({"remove", "-g", "-4"});
  EXPECT_EQ(gone.Exit(), 1);
  EXPECT_EQ(gone.err.rfind("cogniflux: the server answered: ", 0), 0u) << gone.err;
  CliRun usage = Cli({"remove"});
  EXPECT_EQ(usage.Exit(), 2) << "the generation must be named";
  EXPECT_EQ(ListJson().size(), 4u);
}

// The learn of ExitStatusFollowsTheReply, whose contradictory data never converges, kept at its bound.
class CliPicturesTest : public CliNetworksTest {
 protected:
  // The extra options go before the data file. Apart from --keep-unconverged this is the learn
  // that is refused there after 2000 passes with 2 patterns unlearned, so the same figures are
  // expected of the network that is kept.
  CliRun Kept_Learn(const std::vector<std::string>& more = {}) {
    const std::string contradiction = Write("contradiction.csv", "0,0,0\n0,1,1\n1,0,1\n1,1,0\n0,0,1\n");
    return Cli(With({"learn", "--layers", "2,4,1", "--learning-rate", "0.5", "--momentum", "0.9", "--tolerance", "0.3",
                     "--seed", "42", "--max-passes", "2000", "--keep-unconverged"},
                    With(more, {contradiction})));
  }
};

TEST_F(CliPicturesTest, KeepUnconvergedStoresTheNetworkReachedAtTheBound) {
  StartServer();
  CliRun kept = Kept_Learn({"--progress", "always", "--progress-interval", "1"});
  ASSERT_EQ(kept.Exit(), 0) << kept.err;
  // The first line is not "OK", so a caller can tell a kept network from a converged one although
  // the exit status is 0 for both.
  EXPECT_EQ(kept.out, "Stopped at the bound\npasses: 2000\nunlearned: 2\n");
  EXPECT_NE(kept.err.find(" passes to the bound"), std::string::npos) << kept.err;
  EXPECT_EQ(NetworkFiles().size(), 1u);
  const std::vector<nlohmann::json> objects = ListJson();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["stopped_at_bound"], true);
  CliRun info = Cli({"info"});
  ASSERT_EQ(info.Exit(), 0) << info.err;
  EXPECT_NE(info.out.find("\nstopped_at_bound: true\n"), std::string::npos) << info.out;
  // The network answers a think like any other.
  CliRun think = Cli({"think", kData + "/xor-inputs.csv"});
  EXPECT_EQ(think.Exit(), 0) << think.err;
  EXPECT_EQ(Lines(think.out).size(), 4u);
}

TEST_F(CliPicturesTest, CurveAndShowDrawStoredNetworks) {
  StartServer();
  // The kept network is stored first and so becomes generation -1 when XOR is learned after it.
  // The pictures of both kinds of ending depend on this order.
  ASSERT_EQ(Kept_Learn().Exit(), 0);
  CliRun learn = Cli(With(kXorLearn, {kData + "/xor.data"}));
  ASSERT_EQ(learn.Exit(), 0) << learn.err;

  struct Curve {
    const char* generation;
    std::string end;  // how the last pass is marked
  };
  for (const Curve& c : {Curve{"0", "converged at pass "}, Curve{"-1", "stopped at the bound at pass 2000"}}) {
    SCOPED_TRACE(c.generation);
    const std::string file = work_.File(std::string("curve") + c.generation + ".svg");
    CliRun curve = Cli({"curve", "-g", c.generation, "-o", file});
    ASSERT_EQ(curve.Exit(), 0) << curve.err;
    EXPECT_EQ(curve.out, "");
    const picture_check::SvgSummary svg = picture_check::Parse_Svg(file);
    ASSERT_TRUE(svg.parsed) << svg.error;
    for (const std::string& text : {std::string("pass"), std::string("mean squared error"),
                                    std::string("patterns learned"), std::string("square of the tolerance "), c.end,
                                    std::string("Training curve of generation ") + c.generation}) {
      EXPECT_TRUE(picture_check::Has_Text(svg, text)) << text;
    }
    std::string rendered;
    // A file that parses may still not be drawable, so it is also rendered to an image beside it.
    EXPECT_TRUE(picture_check::Renders(file, file + ".png", &rendered)) << rendered;
  }

  CliRun show = Cli({"show", "-g", "-1", "--svg", work_.File("kept.svg"), "--dot", work_.File("kept.dot")});
  ASSERT_EQ(show.Exit(), 0) << show.err;
  EXPECT_EQ(show.out, "") << "a picture instead of the print-out";
  const picture_check::SvgSummary svg = picture_check::Parse_Svg(work_.File("kept.svg"));
  ASSERT_TRUE(svg.parsed) << svg.error;
  // The layers 2-4-1 are fully connected: 2 * 4 + 4 * 1 = 12 links. The DOT file must hold the
  // same number of edges.
  EXPECT_EQ(svg.links, 12);
  EXPECT_TRUE(picture_check::Has_Text(svg, "Network 2-4-1 (generation -1 of application/x-vnd.cogniflux-cli)"));
  const picture_check::DotSummary dot = picture_check::Parse_Dot(test_support::ReadWholeFile(work_.File("kept.dot")));
  ASSERT_TRUE(dot.well_formed) << dot.error;
  EXPECT_EQ(dot.edges.size(), 12u);
  std::string rendered;
  EXPECT_TRUE(picture_check::Renders(work_.File("kept.svg"), work_.File("kept.png"), &rendered)) << rendered;

  // A network file is drawn too, and the print-out of a generation is that of its file.
  const std::string newest =
      work_.File("data/home/config/settings/cogniflux/") + ListJson().front()["file"].get<std::string>();
  // With "-" as the target the picture goes to standard output, where it must be the first thing
  // written.
  CliRun file = Cli({"show", newest, "--svg", "-"});
  ASSERT_EQ(file.Exit(), 0) << file.err;
  EXPECT_EQ(file.out.rfind("<?xml version=\"1.0\"", 0), 0u);
  CliRun printed = Cli({"show", "-g", "0"});
  ASSERT_EQ(printed.Exit(), 0) << printed.err;
  EXPECT_EQ(printed.out, Cli({"show", newest}).out);
}

TEST_F(CliPicturesTest, WhatCannotBeDrawnIsAnErrorThatWritesNothing) {
  StartServer();
  ASSERT_EQ(Kept_Learn().Exit(), 0);
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {{"curve", "-g", "-2", "-o", "out.svg"}, 1, "cogniflux: the server answered: Network not found"},
      {{"show", "-g", "-2", "--svg", "out.svg"}, 1, "cogniflux: the server answered: Network not found"},
      {{"show", "nothing", "--svg", "out.svg"}, 1, "cogniflux: nothing: not a network file that loads"},
      {{"show", "--svg", "out.svg"}, 2, "show: give a NETWORKFILE or a stored generation (-g G)"},
      {{"show", "nothing", "-g", "0", "--svg", "out.svg"}, 2, ""},
      {{"curve", "-g", "0"}, 2, ""},
      {{"curve", "-g", "0", "-o", "no/such/directory/out.svg"}, 1, "cogniflux: cannot write no/such/directory/out.svg"},
  };
  for (const Case& c : cases) {
    // Uses the first three arguments, so each case needs at least that many.
    SCOPED_TRACE(c.args.front() + " " + c.args[1] + " " + c.args[2]);
    CliRun run = Cli(c.args);
    EXPECT_EQ(run.Exit(), c.exit) << run.err;
    // An empty expectation matches any text, since a search for "" at position 0 succeeds. Those
    // cases check only the exit status and that no file appears.
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    struct stat info;
    // The commands name "out.svg" without a directory, which is resolved against the working
    // directory StartCli sets.
    EXPECT_NE(stat(work_.File("out.svg").c_str(), &info), 0) << "no picture written";
  }
  // A network imported without a curve has none to draw.
  const std::string bare = Write("bare.json", "{\"format\": \"cogniflux-network\", \"version\": 1, \"network\": " +
                                                  nlohmann::json(test_support::ReadWholeFile(NetworkFilePath())).dump() +
                                                  "}");
  ASSERT_EQ(Cli({"import", bare}).Exit(), 0);
  // The import has become the newest network, and curve without -g takes the newest, so this asks
  // for the one that has no curve.
  CliRun none = Cli({"curve", "-o", "out.svg"});
  EXPECT_EQ(none.Exit(), 1);
  EXPECT_EQ(none.err,
            "cogniflux: the network's lineage has no training curve (it was stored before curves were kept, or "
            "imported without one)\n");
}

// verify reads DATA as learn did (the constant input, class names, scaled inputs), so that the server finds the
// digest of the learn; an edited weight is named with both its values, other data is refused naming the digests.
TEST_F(CliTest, VerifySaysWhetherTheNetworkTrainsAgainToTheSameFile) {
  StartServer();
  ASSERT_EQ(Cli({"learn", "--layers", "5,3,3", "--bias-input", "--classes", "--scale", "--seed", "5", "--max-passes",
                 "30", "--keep-unconverged", kData + "/flowers.csv"})
                .Exit(),
            0);
  CliRun same = Cli({"verify", kData + "/flowers.csv"});
  EXPECT_EQ(same.Exit(), 0) << same.err;
  EXPECT_EQ(same.out.rfind("identical: ", 0), 0u) << same.out;
  EXPECT_NE(same.out.find(", 30 passes trained again"), std::string::npos) << same.out;

  ASSERT_EQ(Cli(With(kXorLearn, {kData + "/xor.data"})).Exit(), 0);
  CliRun exported = Cli({"export"});
  ASSERT_EQ(exported.Exit(), 0) << exported.err;
  nlohmann::json file = nlohmann::json::parse(exported.out);
  std::string network = file["network"].get<std::string>();
  // The last link's line: "  11 WEIGHT   6   7".
  const size_t line = network.rfind('\n', network.size() - 2) + 1;
  std::istringstream words(network.substr(line));
  std::string id, weight, from, to;
  words >> id >> weight >> from >> to;
  ASSERT_EQ(id, "11");
  network = network.substr(0, line) + "  11 -2.5 " + from + " " + to + "\n";
  file["network"] = network;
  ASSERT_EQ(Cli({"import", Write("edited.cflux", file.dump())}).Exit(), 0);
  CliRun edited = Cli({"verify", kData + "/xor.data"});
  EXPECT_EQ(edited.Exit(), 1) << edited.err;
  const std::string told =
      " at link 11 (node " + from + " to node " + to + ")\nstored weight: -2.5\nretrained weight: ";
  const size_t at = edited.out.find(told);
  ASSERT_NE(at, std::string::npos) << edited.out;
  EXPECT_EQ(std::stod(edited.out.substr(at + told.size())), std::stod(weight)) << edited.out;

  CliRun other = Cli({"verify", "-g", "-1", Write("other.data", "4 2 1\n0 0\n0\n0 1\n1\n1 0\n1\n1 1\n1\n")});
  EXPECT_EQ(other.Exit(), 1);
  EXPECT_NE(other.err.find("the data's digest sha256:"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find(" is not generation -1's, sha256:"), std::string::npos) << other.err;
}

// learn keeps the header's column names and each input's range; think and evaluate refuse a header whose input
// columns are others (unless --ignore-columns), warn of inputs far outside the range, and check no data without
// a header.
TEST_F(CliTest, ThinkAndEvaluateCheckTheColumnsTheNetworkWasTrainedOn) {
  StartServer();
  ASSERT_EQ(Cli({"learn", "--layers", "5,3,3", "--bias-input", "--classes", "--scale", "--seed", "5", "--max-passes",
                 "30", "--keep-unconverged", kData + "/flowers.csv"})
                .Exit(),
            0);
  CliRun info = Cli({"info"});
  EXPECT_NE(info.out.find("  input_columns=sepal_length,sepal_width,petal_length,petal_width"), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("  output_labels=species\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("  input_ranges="), std::string::npos) << info.out;

  const std::string swapped = Write("swapped.csv",
                                    "sepal_length,petal_length,sepal_width,petal_width,species\n"
                                    "4.8,1.3,3.1,0.4,setosa\n6.1,5.8,3.5,2.0,virginica\n");
  const std::string refusal =
      "cogniflux: the data's columns 2 and 3 are 'petal_length','sepal_width'; the network was trained on "
      "'sepal_width','petal_length' (--ignore-columns uses the data as it is)\n";
  const std::string far_petals = "cogniflux: warning: input column 2 ('petal_length') holds 5.8 at line 3, far "
                                 "outside the network's training range 2 to 3.8\n";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  const Case cases[] = {
      {{"think", "--label-column", "species", swapped}, 1, refusal},
      {{"evaluate", swapped}, 1, refusal},
      // The columns as they are: petal lengths where the network learned sepal widths.
      {{"think", "--ignore-columns", "--label-column", "species", swapped}, 0, far_petals},
      {{"evaluate", "--ignore-columns", swapped}, 0, far_petals},
      {{"think", Write("bare.csv", "4.8,3.1,1.3,0.4\n")}, 0, ""},  // no header: nothing to check
      {{"think", Write("far.csv", "4.8,3.1,1.3,0.4\n4.8,3.1,1.3,40\n")}, 0,
       "cogniflux: warning: input column 4 holds 40 at line 2, far outside the network's training range "},
  };
  for (const Case& c : cases) {
    CliRun run = Cli(c.args);
    EXPECT_EQ(run.Exit(), c.exit) << c.args.front() << " " << c.args[1] << ": " << run.err;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "") << c.args[1];
    } else {
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    }
  }
}

}  // namespace

namespace {

// kXorLearn with another seed, under `signature`.
std::vector<std::string> Xor_Learn_Seeded(int seed, const std::string& signature = "application/x-vnd.cogniflux-cli") {
  std::vector<std::string> args = kXorLearn;
  *std::find(args.begin(), args.end(), "42") = std::to_string(seed);
  return With(args, {"--as", signature, kData + "/xor.data"});
}

}  // namespace

TEST_F(CliNetworksTest, ANamedNetworkThinksByNameAfterLaterLearnsUntilItsNameIsTakenAway) {
  StartServer();
  ASSERT_EQ(Cli(Xor_Learn_Seeded(42)).Exit(), 0);
  const CliRun first = Cli({"think", kData + "/xor-inputs.csv"});
  ASSERT_EQ(first.Exit(), 0) << first.err;
  const CliRun tagged = Cli({"tag", "production"});
  ASSERT_EQ(tagged.Exit(), 0) << tagged.err;
  EXPECT_EQ(tagged.out, "tagged generation 0 \"production\"\n");
  for (int seed = 1; seed <= 6; ++seed) ASSERT_EQ(Cli(Xor_Learn_Seeded(seed)).Exit(), 0) << seed;

  const CliRun by_name = Cli({"think", "--name", "production", kData + "/xor-inputs.csv"});
  ASSERT_EQ(by_name.Exit(), 0) << by_name.err;
  EXPECT_EQ(by_name.out, first.out);
  const CliRun list = Cli({"list"});
  ASSERT_EQ(list.Exit(), 0) << list.err;
  const std::vector<std::vector<std::string>> rows = ListRows(list.out);
  ASSERT_EQ(rows.size(), 5u) << list.out;
  EXPECT_EQ(rows.back().size(), 10u) << list.out;
  EXPECT_EQ(rows.back()[8], "production") << list.out;
  EXPECT_EQ(rows.front()[8], "-") << list.out;
  const CliRun two = Cli({"think", "--name", "production", "-g", "0", kData + "/xor-inputs.csv"});
  EXPECT_EQ(two.Exit(), 2) << "a usage error: " << two.err;

  ASSERT_EQ(Cli({"untag", "production"}).Exit(), 0);
  const CliRun gone = Cli({"think", "--name", "production", kData + "/xor-inputs.csv"});
  EXPECT_EQ(gone.Exit(), 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_NE(gone.err.find("\"production\""), std::string::npos) << gone.err;

  // keep prints the ids a lower count aged out; pinned networks are never aged out, so a learn that would have
  // to is refused.
  const std::vector<nlohmann::json> before = ListJson();
  const CliRun kept = Cli({"keep", "2"});
  ASSERT_EQ(kept.Exit(), 0) << kept.err;
  const std::vector<std::string> aged_out = Lines(kept.out);
  ASSERT_EQ(aged_out.size(), 3u) << kept.out;
  std::set<std::string> oldest_three;
  for (size_t i = 2; i < before.size(); ++i) oldest_three.insert(before[i]["network_id"].get<std::string>());
  EXPECT_EQ(std::set<std::string>(aged_out.begin(), aged_out.end()), oldest_three) << kept.out;
  const std::vector<nlohmann::json> after = ListJson();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["network_id"], before[0]["network_id"]);
  EXPECT_EQ(after[1]["network_id"], before[1]["network_id"]);
  ASSERT_EQ(Cli({"pin"}).Exit(), 0);
  const CliRun pinned = Cli({"pin", "--id", before[1]["network_id"]});
  ASSERT_EQ(pinned.Exit(), 0) << pinned.err;
  EXPECT_EQ(pinned.out, "pinned id " + before[1]["network_id"].get<std::string>() + "\n");
  const std::vector<std::string> files = NetworkFiles();
  const CliRun refused = Cli(Xor_Learn_Seeded(7));
  EXPECT_EQ(refused.Exit(), 1);
  EXPECT_NE(refused.err.find(protocol::kErrNoneMayAge), std::string::npos) << refused.err;
  EXPECT_EQ(NetworkFiles(), files);
}

TEST_F(CliNetworksTest, PruneListsWhatItWouldRemoveThenRemovesItSparingNamedNetworks) {
  StartServer();
  const std::string prefix = "application/x-vnd.cogniflux-prune";
  const std::string a = prefix + "-a";
  const std::string b = prefix + "-b";
  for (int seed = 1; seed <= 3; ++seed) ASSERT_EQ(Cli(Xor_Learn_Seeded(seed, a)).Exit(), 0);
  ASSERT_EQ(Cli(Xor_Learn_Seeded(4, b)).Exit(), 0);
  ASSERT_EQ(Cli(Xor_Learn_Seeded(5)).Exit(), 0);
  ASSERT_EQ(Cli({"tag", "keeper", "-g", "-1", "--as", a}).Exit(), 0);

  const CliRun all = Cli({"list", "--all", "--prefix", prefix});
  ASSERT_EQ(all.Exit(), 0) << all.err;
  const std::vector<std::vector<std::string>> rows = ListRows(all.out);
  ASSERT_EQ(rows.size(), 2u) << all.out;
  EXPECT_EQ(Lines(all.out).front().rfind("APPLICATION ", 0), 0u) << all.out;
  EXPECT_EQ(rows[0][0], a);
  EXPECT_EQ(rows[0][1], "3");
  std::int64_t bytes = 0;
  for (const nlohmann::json& network : ListJson(a)) bytes += network["size_bytes"].get<std::int64_t>();
  EXPECT_EQ(rows[0][2], std::to_string(bytes));
  EXPECT_EQ(rows[0][4], "1") << "named";
  EXPECT_EQ(rows[1][0], b);
  EXPECT_EQ(rows[1][1], "1");

  const std::vector<std::string> files = NetworkFiles();
  const CliRun dry = Cli({"prune", "--prefix", prefix, "--dry-run"});
  ASSERT_EQ(dry.Exit(), 0) << dry.err;
  EXPECT_EQ(NetworkFiles(), files) << "a dry run removes nothing";
  std::vector<std::string> listed = Lines(dry.out);
  ASSERT_EQ(listed.size(), 4u) << dry.out;
  EXPECT_EQ(listed.back(), "would remove 3 networks, spared 1 named or pinned");

  const CliRun pruned = Cli({"prune", "--prefix", prefix});
  ASSERT_EQ(pruned.Exit(), 0) << pruned.err;
  std::vector<std::string> removed = Lines(pruned.out);
  ASSERT_EQ(removed.size(), 4u) << pruned.out;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ("would remove " + removed[i].substr(8), listed[i]);
  EXPECT_EQ(removed.back(), "removed 3 networks, spared 1 named or pinned");
  const std::vector<nlohmann::json> left = ListJson(a);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["names"], nlohmann::json::array({"keeper"}));
  EXPECT_EQ(ListJson(b).size(), 0u);
  EXPECT_EQ(ListJson().size(), 1u) << "another prefix is not touched";

  // By age: nothing is a thousand days old; a duration that is none is a usage error.
  const CliRun young = Cli({"prune", "--older-than", "1000d", "--include-named"});
  ASSERT_EQ(young.Exit(), 0) << young.err;
  EXPECT_EQ(young.out, "removed 0 networks, spared 0 named or pinned\n");
  const CliRun bad = Cli({"prune", "--older-than", "5 years"});
  EXPECT_EQ(bad.Exit(), 2);
  EXPECT_NE(bad.err.find("'5 years' is not a duration"), std::string::npos) << bad.err;
  EXPECT_EQ(Cli({"prune"}).Exit(), 2);
}

TEST_F(CliNetworksTest, EveryCommandThatTakesAGenerationTakesANameOrAnIdForTheSameNetwork) {
  StartServer();
  ASSERT_EQ(Cli(Xor_Learn_Seeded(42)).Exit(), 0);
  ASSERT_EQ(Cli(Xor_Learn_Seeded(7)).Exit(), 0);
  ASSERT_EQ(Cli({"tag", "first", "-g", "-1"}).Exit(), 0);
  const std::string id = ListJson()[1]["network_id"];
  // More rows than a think sends by ThinkNetwork: the line's frame names the network.
  std::string rows;
  for (int i = 0; i < 3; ++i) rows += "0,0\n0,1\n1,0\n1,1\n";
  const std::string many = Write("many.csv", rows);
  struct Case {
    std::vector<std::string> command;  // before the network's option
    std::vector<std::string> after;    // after it
  };
  const std::vector<Case> cases = {
      {{"think"}, {kData + "/xor-inputs.csv"}},
      {{"think"}, {many}},
      {{"evaluate"}, {kData + "/xor.data"}},
      {{"verify"}, {kData + "/xor.data"}},
      {{"info"}, {}},
      {{"export"}, {}},
      {{"show"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.front() + (c.after.empty() ? "" : " " + c.after.front()));
    std::vector<std::string> by_generation = c.command;
    by_generation.insert(by_generation.end(), {"-g", "-1"});
    by_generation.insert(by_generation.end(), c.after.begin(), c.after.end());
    const CliRun expected = Cli(by_generation);
    ASSERT_EQ(expected.Exit(), 0) << expected.err;
    for (const std::vector<std::string>& chosen :
         {std::vector<std::string>{"--name", "first"}, std::vector<std::string>{"--id", id}}) {
      std::vector<std::string> args = c.command;
      args.insert(args.end(), chosen.begin(), chosen.end());
      args.insert(args.end(), c.after.begin(), c.after.end());
      const CliRun run = Cli(args);
      EXPECT_EQ(run.Exit(), 0) << chosen.front() << ": " << run.err;
      // show's title names the network as it was asked for; the rest is the network itself.
      if (c.command.front() == "show") {
        EXPECT_EQ(run.out.substr(run.out.find('\n')), expected.out.substr(expected.out.find('\n'))) << chosen.front();
      } else {
        EXPECT_EQ(run.out, expected.out) << chosen.front();
      }
    }
  }
  // A learn starts from the named network as from its generation; remove takes the name too.
  const CliRun warm = Cli(With(Xor_Learn_Seeded(9), {"--warm-start-name", "first"}));
  ASSERT_EQ(warm.Exit(), 0) << warm.err;
  EXPECT_EQ(ListJson()[0]["parent"], ListJson()[2]["file"]);
  const CliRun removed = Cli({"remove", "--name", "first"});
  ASSERT_EQ(removed.Exit(), 0) << removed.err;
  EXPECT_EQ(removed.out, "removed name \"first\"\n");
  EXPECT_EQ(ListJson().size(), 2u);
  EXPECT_EQ(Cli({"remove"}).Exit(), 2);
}
