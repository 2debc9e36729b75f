// Thinks through the server beside FANN's load + run, in one run. A private dbus-daemon and the real
// cogniflux-server on a scratch data directory; a learn request (one pass) stores a 784-128-10 and a
// 784-512-256-10 network, then think requests (packed, as the CLI sends them) of 1 and 1000 input vectors
// are timed from the send to the 'thok', medians of 7: first with --think-cache-mib 0, where every think
// loads its network from the file ("first load"), then with the default cache ("cached", after one warming
// think). Beside them FANN's fann_create_from_file + fann_run per vector + fann_destroy on files of the same
// shapes. Last, 16 clients, each with its own 784-128-10 network, thinking one vector at a time for two
// seconds, against one client alone, in five rounds of one and then 16, first over the bus and then with each
// client on a direct line of its own: requests per second, and the processor time of the server, the bus
// daemon and the clients over the 16 clients' run (cores busy); and the messages through the bus daemon per
// think of the client alone, counted by a monitor connection. Prints the tables and each target's ratio, the
// clients' target as the median round's on direct lines (the bus's median beside it).
//
// The typed interface side by side, on the 784-128-10 network: its Think (org.cogniflux.Cogniflux1, a plain
// sd-bus call) of 1 and 1000 vectors, timed from building the call to the outputs read, beside the envelope's
// cached think, the same request on a direct line and FANN's load + run; then the five rounds of one client
// and 16 clients once more, each client calling Think on a connection of its own, with the bus daemon's
// processor time (its /proc/<pid>/stat before and after) and the server loop thread's; the messages through
// the daemon per typed think; and the server's bus connections, counted by asking the daemon for the process
// of every connection it has, with the server's threads by name.
//
// The command-line client itself beside FANN's program: `cogniflux think` of a CSV file of the same 1000
// vectors on the stored 784-128-10 network, a process from its start to its exit (its output, a line per
// vector with the inputs and the outputs, into /dev/null), against `fann_peer think` (bench/fann_peer.cc),
// which loads a FANN file of the same shape, runs the same vectors and prints the same lines; the two
// alternate, medians of kRepetitions after one run of each. Usage: think_server_bench [cli], where `cli`
// runs only this part.
#include <doublefann.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/server_requests.h"
#include "platform/bus_name.h"
#include "platform/message.h"
#include "platform/messenger.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"
#include "protocol/think_request.h"
#include "tests/server/reply_collector.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepetitions = 7;
constexpr int kClients = 16;
constexpr auto kThroughputRun = std::chrono::seconds(2);
// Rounds of one client then 16 clients.
constexpr int kRounds = 5;

// One round of the clients' benchmark: requests per second of one client and then of 16, and the processor
// time of the server, the bus daemon and the clients over the 16 clients' run (cores busy).
struct Rates {
  double one = -1;
  double sixteen = -1;
  double server_cores = -1;
  double bus_cores = -1;
  double bench_cores = -1;
  double loop_cores = -1;  // the server's main thread, which runs its loop
  double server_us_one = -1;      // the server's processor time per think, one client alone (microseconds)
  double server_us_sixteen = -1;  // the same with the 16 clients
  double Ratio() const { return one > 0 && sixteen > 0 ? sixteen / one : -1; }
};

struct Shape {
  const char* name;
  std::vector<int> layers;
  std::string signature;
};

std::vector<double> Random_Values(std::size_t count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> values(count);
  for (double& v : values) v = value(rng);
  return values;
}

BMessage Learn(const Shape& shape) {
  using namespace protocol;
  BMessage m(kLearnRequest);
  m.AddString(kSignatureApp, shape.signature.c_str());
  m.AddDouble(kLearningRate, 0.3);
  m.AddDouble(kMomentumTerm, 0.5);
  m.AddDouble(kTolerance, 0.01);
  for (int size : shape.layers) m.AddInt32(kNeuronsInLayer, size);
  bench::Add_Vectors(&m, kInputValues, Random_Values(std::size_t(4 * shape.layers.front()), 1), shape.layers.front());
  std::vector<double> targets = Random_Values(std::size_t(4 * shape.layers.back()), 2);
  for (double& t : targets) t = (t + 1) / 2;
  bench::Add_Vectors(&m, kOutputValues, targets, shape.layers.back());
  m.AddInt32(kMaxPasses, 1);
  m.AddInt32(kToleratedFailures, 4);
  m.AddInt32(kRandomSeed, 5);
  return m;
}

// The processor seconds the process has used (user + system); with `thread`, those of that thread of it.
double Processor_Seconds(pid_t pid, pid_t thread = 0) {
  std::ifstream stat("/proc/" + std::to_string(pid) +
                     (thread != 0 ? "/task/" + std::to_string(thread) : std::string()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Counts the messages that pass through the bus daemon: a connection of its own that became
// a monitor (org.freedesktop.DBus.Monitoring.BecomeMonitor) gets a copy of each one, on a thread of its own.
class BusCounter {
 public:
  explicit BusCounter(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_set_monitor(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr, "asu", 0, 0);
    sd_bus_error_free(&error);
    if (r < 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        sd_bus_message* m = nullptr;
        const int r = sd_bus_process(bus_, &m);
        if (r < 0) return;
        if (m != nullptr) {
          ++messages_;
          sd_bus_message_unref(m);
        }
        if (r == 0) sd_bus_wait(bus_, 100'000);
      }
    });
  }
  ~BusCounter() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return thread_.joinable(); }
  long Messages() const { return messages_.load(); }

 private:
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<long> messages_{0};
  std::thread thread_;
};

class Server {
 public:
  Server(const std::string& data, const std::vector<std::string>& options) {
    bus_name_for_signature(protocol::kServerSignature, &name_);
    std::vector<std::string> args = {"--data-dir", data};
    args.insert(args.end(), options.begin(), options.end());
    std::string error;
    ok_ = process_.Start(COGNIFLUX_SERVER_PATH, args, {}, &error);
  }
  bool Wait_Ready(test_support::PrivateBus& bus) { return ok_ && bus.WaitForName(name_, std::chrono::seconds(30)); }
  pid_t Pid() const { return process_.Pid(); }
  ~Server() {
    if (process_.Running()) {
      process_.Signal(SIGTERM);
      process_.Wait(std::chrono::seconds(60));
    }
  }

 private:
  test_support::ChildProcess process_;
  std::string name_;
  bool ok_ = false;
};

struct Think_Case {
  const Shape* shape;
  int vectors;
  std::vector<double> inputs;
};

// Medians of kRepetitions thinks per case, in ms; with `warm`, one untimed think first.
std::vector<double> Time_Thinks(std::vector<Think_Case>& cases, BMessenger& messenger,
                                std::vector<std::unique_ptr<test_support::ReplyCollector>>& clients, bool warm) {
  std::vector<double> medians;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    test_support::ReplyCollector& client = *clients[cases[c].shape == cases.front().shape ? 0 : 1];
    const BMessage request =
        bench::Think_Request(cases[c].shape->signature, cases[c].inputs, cases[c].shape->layers.front());
    if (warm) bench::Round_Trip(messenger, client, request, protocol::kThinkReply);
    std::vector<double> times;
    for (int r = 0; r < kRepetitions; ++r) {
      times.push_back(bench::Round_Trip(messenger, client, request, protocol::kThinkReply) * 1e3);
    }
    medians.push_back(bench::Median(times));
  }
  return medians;
}

// FANN's load + run of `vectors` vectors, medians of kRepetitions, in ms.
double Fann_Load_Run(const std::string& file, const std::vector<double>& inputs, int width, int vectors) {
  std::vector<double> times;
  for (int r = 0; r < kRepetitions; ++r) {
    const Clock::time_point start = Clock::now();
    fann* ann = fann_create_from_file(file.c_str());
    double sum = 0;
    for (int k = 0; k < vectors; ++k) sum += fann_run(ann, const_cast<double*>(inputs.data()) + std::size_t(k) * width)[0];
    fann_destroy(ann);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count() * 1e3);
    if (sum == 12345.678) std::printf(" ");
  }
  return bench::Median(times);
}

std::string Fann_File(const std::filesystem::path& dir, const Shape& shape) {
  const std::string path = (dir / (std::string(shape.name) + ".fann")).string();
  std::vector<unsigned> layers(shape.layers.begin(), shape.layers.end());
  fann* ann = fann_create_standard_array(unsigned(layers.size()), layers.data());
  fann_randomize_weights(ann, -1.0, 1.0);
  fann_set_activation_function_hidden(ann, FANN_SIGMOID);
  fann_set_activation_function_output(ann, FANN_SIGMOID);
  fann_save(ann, path.c_str());
  fann_destroy(ann);
  return path;
}

// Milliseconds from the start of `args` (the program first) to its exit, its output into /dev/null; -1 when
// it cannot be started or does not exit with 0.
double Run_Ms(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The vectors as a CSV file, one a line, each value in its shortest text.
std::string Csv_File(const std::filesystem::path& dir, const std::vector<double>& inputs, int width) {
  const std::string path = (dir / "think-inputs.csv").string();
  std::string text;
  char number[32];
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    text.append(number, std::to_chars(number, number + sizeof number, inputs[k]).ptr);
    text += (k + 1) % std::size_t(width) == 0 ? '\n' : ',';
  }
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// `cogniflux think` of the vectors on the stored network of `shape` beside `fann_peer think` on a FANN file of
// the same shape, alternately, medians of kRepetitions in ms (one untimed run of each first). The server
// serves the signature's network.
bool Cli_Beside_Peer(const std::filesystem::path& dir, const Shape& shape, const std::vector<double>& inputs,
                     double* cli_ms, double* peer_ms) {
  const std::string csv = Csv_File(dir, inputs, shape.layers.front());
  const std::string fann = Fann_File(dir, shape);
  const std::vector<std::string> cli = {COGNIFLUX_CLI_PATH, "think", "--as", shape.signature, csv};
  const std::vector<std::string> peer = {FANN_PEER_PATH, "think", fann, csv};
  if (Run_Ms(cli) < 0 || Run_Ms(peer) < 0) {
    std::fprintf(stderr, "think_server_bench: `cogniflux think` or `fann_peer think` failed\n");
    return false;
  }
  std::vector<double> cli_times, peer_times;
  for (int r = 0; r < kRepetitions; ++r) {
    cli_times.push_back(Run_Ms(cli));
    peer_times.push_back(Run_Ms(peer));
  }
  *cli_ms = bench::Median(cli_times);
  *peer_ms = bench::Median(peer_times);
  return *std::min_element(cli_times.begin(), cli_times.end()) > 0 &&
         *std::min_element(peer_times.begin(), peer_times.end()) > 0;
}

void Print_Cli_Beside_Peer(double cli_ms, double peer_ms) {
  std::printf("\nThe command-line client: `cogniflux think` of a CSV file of 1000 vectors on 784-128-10 beside FANN's "
              "program (`fann_peer think`: load + run + the same lines printed), whole processes, medians of %d (ms)"
              "\n\n",
              kRepetitions);
  const std::string ratio = bench::Fixed(cli_ms > 0 && peer_ms > 0 ? cli_ms / peer_ms : -1, 3);
  bench::Markdown_Table({"vectors", "cogniflux think", "fann_peer think", "cogniflux / FANN"},
                        {{"1000", bench::Fixed(cli_ms, 2), bench::Fixed(peer_ms, 2), ratio}});
  std::printf("\n");
  bench::Markdown_Table({"target", "ratio", "met"},
                        {{"784-128-10, 1000 vectors through `cogniflux think`: at most 1.0x FANN's load + run", ratio,
                          cli_ms > 0 && cli_ms <= peer_ms ? "yes" : "no"}});
}

// How a client's thinks reach the server.
enum class Path { kBus, kLine, kTyped };

const char* Path_Name(Path path) {
  switch (path) {
    case Path::kBus: return "over the bus";
    case Path::kLine: return "each on a direct line of its own";
    case Path::kTyped: return "through the typed interface's Think, each on a bus connection of its own";
  }
  return "";
}

// Requests per second of `clients` clients thinking one vector at a time on their own networks, over the bus
// (the envelope), each on a direct line of its own, or through the typed Think. `requests`, when given,
// learns how many were answered.
double Throughput(std::vector<std::unique_ptr<test_support::ReplyCollector>>& collectors,
                  const std::vector<std::string>& signatures, const std::vector<double>& input, int width,
                  long* requests = nullptr, Path path = Path::kBus) {
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (std::size_t c = 0; c < collectors.size(); ++c) {
    threads.emplace_back([&, c] {
      BMessenger messenger(protocol::kServerSignature);
      const BMessage request = bench::Think_Request(signatures[c], input, width);
      std::shared_ptr<BDirectLine> line;
      if (path == Path::kLine && !bench::Open_Line(messenger, signatures[c], &line)) return;
      sd_bus* bus = nullptr;
      if (path == Path::kTyped && sd_bus_open_user(&bus) < 0) return;
      while (Clock::now() - start < kThroughputRun) {
        const double took = path == Path::kLine    ? bench::Round_Trip(*line, request, protocol::kThinkReply)
                            : path == Path::kTyped ? bench::Typed_Think(bus, signatures[c], input)
                                                   : bench::Round_Trip(messenger, *collectors[c], request,
                                                                       protocol::kThinkReply);
        if (took < 0) break;
        ++done;
      }
      sd_bus_flush_close_unref(bus);
    });
  }
  for (std::thread& t : threads) t.join();
  if (requests != nullptr) *requests = done;
  return double(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The server's connections to the bus: the daemon's ListNames, and the process of each unique name
// (GetConnectionUnixProcessID). `owners` gets, for each of them that owns well-known names, those names.
int Server_Connections(pid_t server, std::vector<std::string>* owners) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return -1;
  char** names = nullptr;
  int count = 0;
  if (sd_bus_list_names(bus, &names, nullptr) >= 0) {
    std::vector<std::string> unique;
    std::vector<std::string> known;
    for (char** name = names; *name != nullptr; ++name) (**name == ':' ? unique : known).push_back(*name);
    for (const std::string& name : unique) {
      sd_bus_creds* creds = nullptr;
      pid_t pid = 0;
      if (sd_bus_get_name_creds(bus, name.c_str(), SD_BUS_CREDS_PID, &creds) >= 0 &&
          sd_bus_creds_get_pid(creds, &pid) >= 0 && pid == server) {
        ++count;
        std::string owned;
        for (const std::string& well_known : known) {
          const char* owner = nullptr;
          sd_bus_creds* of = nullptr;
          if (sd_bus_get_name_creds(bus, well_known.c_str(), SD_BUS_CREDS_UNIQUE_NAME, &of) >= 0 &&
              sd_bus_creds_get_unique_name(of, &owner) >= 0 && name == owner) {
            owned += (owned.empty() ? "" : ", ") + well_known;
          }
          sd_bus_creds_unref(of);
        }
        if (!owned.empty()) owners->push_back(name + " owns " + owned);
      }
      sd_bus_creds_unref(creds);
    }
  }
  for (char** name = names; name != nullptr && *name != nullptr; ++name) free(*name);
  free(names);
  sd_bus_flush_close_unref(bus);
  return count;
}

// One line on the server's bus connections now: how many, which own the well-known names, the sockets
// among its descriptors, and its threads by name (a trailing number dropped: "think-worker" x 15).
std::string Connections_Now(pid_t server) {
  std::vector<std::string> owners;
  const int connections = Server_Connections(server, &owners);
  const std::string proc = "/proc/" + std::to_string(server);
  int sockets = 0;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
    if (std::filesystem::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0) ++sockets;
  }
  std::map<std::string, int> threads;
  int thread_count = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-')) {
      name.pop_back();
    }
    ++threads[name];
    ++thread_count;
  }
  std::string line = std::to_string(connections) + " bus connections (";
  for (const std::string& owner : owners) line += owner + "; ";
  line += std::to_string(sockets) + " sockets among its descriptors), " + std::to_string(thread_count) +
          " threads:";
  for (const auto& [name, count] : threads) line += " " + name + " x " + std::to_string(count);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const bool cli_only = argc > 1 && std::string(argv[1]) == "cli";
  test_support::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "think_server_bench: no private bus: %s\n", bus.error().c_str());
    return 1;
  }
  test_support::TempDir data("cogniflux-think-bench");
  const Shape one{"784-128-10", {784, 128, 10}, "application/x-vnd.cogniflux-think-a"};
  const Shape two{"784-512-256-10", {784, 512, 256, 10}, "application/x-vnd.cogniflux-think-b"};
  std::vector<std::unique_ptr<test_support::ReplyCollector>> clients;
  clients.push_back(std::make_unique<test_support::ReplyCollector>(one.signature.c_str()));
  clients.push_back(std::make_unique<test_support::ReplyCollector>(two.signature.c_str()));
  const std::vector<double> cli_inputs = Random_Values(1000 * std::size_t(one.layers.front()), 7);
  double cli_ms = -1;
  double peer_ms = -1;
  if (cli_only) {
    Server server(data.path(), {});
    if (!server.Wait_Ready(bus)) {
      std::fprintf(stderr, "think_server_bench: the server did not start\n");
      return 1;
    }
    BMessenger messenger(protocol::kServerSignature);
    if (bench::Round_Trip(messenger, *clients[0], Learn(one), protocol::kLearnReply) < 0) {
      std::fprintf(stderr, "think_server_bench: the learn of %s failed\n", one.name);
      return 1;
    }
    if (!Cli_Beside_Peer(data.path(), one, cli_inputs, &cli_ms, &peer_ms)) return 1;
    Print_Cli_Beside_Peer(cli_ms, peer_ms);
    return 0;
  }
  std::vector<std::string> signatures;
  std::vector<std::unique_ptr<test_support::ReplyCollector>> many;
  for (int c = 0; c < kClients; ++c) {
    signatures.push_back("application/x-vnd.cogniflux-think-c" + std::to_string(c));
    many.push_back(std::make_unique<test_support::ReplyCollector>(signatures.back().c_str()));
  }

  std::vector<Think_Case> cases;
  for (const Shape* shape : {&one, &two}) {
    for (int vectors : {1, 1000}) {
      cases.push_back({shape, vectors, Random_Values(std::size_t(vectors) * std::size_t(shape->layers.front()), 7)});
    }
  }
  std::vector<double> first_load;
  std::vector<double> cached;
  std::vector<Rates> rounds;        // over the bus
  std::vector<Rates> line_rounds;   // each client on a direct line of its own
  std::vector<Rates> typed_rounds;  // each client calling the typed Think on a connection of its own
  double messages_per_think = -1;
  double messages_per_typed_think = -1;
  // 784-128-10, 1 and 1000 vectors (cases 0 and 1): the typed Think and a direct line, medians in ms.
  std::vector<double> typed;
  std::vector<double> line;
  std::vector<std::string> connections;  // the server's bus connections, each after a part of the run
  std::string thread_names;
  {
    Server server(data.path(), {"--think-cache-mib", "0"});
    if (!server.Wait_Ready(bus)) {
      std::fprintf(stderr, "think_server_bench: the server did not start\n");
      return 1;
    }
    BMessenger messenger(protocol::kServerSignature);
    for (std::size_t s = 0; s < 2; ++s) {
      if (bench::Round_Trip(messenger, *clients[s], Learn(*cases[2 * s].shape), protocol::kLearnReply) < 0) return 1;
    }
    for (int c = 0; c < kClients; ++c) {
      Shape own{"784-128-10", one.layers, signatures[std::size_t(c)]};
      if (bench::Round_Trip(messenger, *many[std::size_t(c)], Learn(own), protocol::kLearnReply) < 0) return 1;
    }
    first_load = Time_Thinks(cases, messenger, clients, false);
  }
  {
    Server server(data.path(), {});
    if (!server.Wait_Ready(bus)) {
      std::fprintf(stderr, "think_server_bench: the server did not start again\n");
      return 1;
    }
    BMessenger messenger(protocol::kServerSignature);
    cached = Time_Thinks(cases, messenger, clients, true);
    connections.push_back("after the envelope's thinks: " + Connections_Now(server.Pid()));
    {
      sd_bus* typed_bus = nullptr;
      std::shared_ptr<BDirectLine> own_line;
      if (sd_bus_open_user(&typed_bus) < 0 || !bench::Open_Line(messenger, one.signature, &own_line)) return 1;
      for (std::size_t c = 0; c < 2; ++c) {
        const BMessage request = bench::Think_Request(one.signature, cases[c].inputs, 784);
        std::vector<double> typed_times;
        std::vector<double> line_times;
        bench::Typed_Think(typed_bus, one.signature, cases[c].inputs);  // the first call of its connection
        bench::Round_Trip(*own_line, request, protocol::kThinkReply);
        for (int r = 0; r < kRepetitions; ++r) {
          typed_times.push_back(bench::Typed_Think(typed_bus, one.signature, cases[c].inputs) * 1e3);
          line_times.push_back(bench::Round_Trip(*own_line, request, protocol::kThinkReply) * 1e3);
        }
        typed.push_back(bench::Median(typed_times));
        line.push_back(bench::Median(line_times));
      }
      sd_bus_flush_close_unref(typed_bus);
    }
    if (!Cli_Beside_Peer(data.path(), one, cli_inputs, &cli_ms, &peer_ms)) return 1;
    const std::vector<double> input = Random_Values(784, 9);
    std::vector<std::unique_ptr<test_support::ReplyCollector>> alone;
    alone.push_back(std::move(many.front()));
    Throughput(alone, signatures, input, 784);  // warms the first client's network
    {
      BusCounter counter(bus.Address());
      long thinks = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the monitor's own start passes first
      const long before = counter.Messages();
      Throughput(alone, signatures, input, 784, &thinks);
      if (counter.ok() && thinks > 0) messages_per_think = double(counter.Messages() - before) / double(thinks);
      // The same through the typed Think (its connection's Hello and the daemon's greeting count too).
      const long typed_before = counter.Messages();
      Throughput(alone, signatures, input, 784, &thinks, Path::kTyped);
      if (counter.ok() && thinks > 0) {
        messages_per_typed_think = double(counter.Messages() - typed_before) / double(thinks);
      }
    }
    many.front() = std::move(alone.front());
    Throughput(many, signatures, input, 784);  // warms every client's network
    // One client and then 16, in turn, a few times: the machine's pace drifts over seconds, and each ratio
    // is taken from two runs next to each other. First over the bus, then on direct lines.
    for (Path path : {Path::kBus, Path::kLine, Path::kTyped}) {
      for (int round = 0; round < kRounds; ++round) {
        alone.front() = std::move(many.front());
        Rates rates;
        const double one_cpu_before = Processor_Seconds(server.Pid());
        const Clock::time_point one_start = Clock::now();
        rates.one = Throughput(alone, signatures, input, 784, nullptr, path);
        const double one_seconds = std::chrono::duration<double>(Clock::now() - one_start).count();
        if (rates.one > 0) {
          rates.server_us_one = 1e6 * (Processor_Seconds(server.Pid()) - one_cpu_before) / (rates.one * one_seconds);
        }
        many.front() = std::move(alone.front());
        const double cpu_before = Processor_Seconds(server.Pid());
        const double bus_before = Processor_Seconds(bus.Pid());
        const double bench_before = Processor_Seconds(::getpid());
        const double loop_before = Processor_Seconds(server.Pid(), server.Pid());
        const Clock::time_point start = Clock::now();
        rates.sixteen = Throughput(many, signatures, input, 784, nullptr, path);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rates.server_cores = (Processor_Seconds(server.Pid()) - cpu_before) / seconds;
        if (rates.sixteen > 0) rates.server_us_sixteen = 1e6 * rates.server_cores / rates.sixteen;
        rates.bus_cores = (Processor_Seconds(bus.Pid()) - bus_before) / seconds;
        rates.bench_cores = (Processor_Seconds(::getpid()) - bench_before) / seconds;
        rates.loop_cores = (Processor_Seconds(server.Pid(), server.Pid()) - loop_before) / seconds;
        (path == Path::kLine ? line_rounds : path == Path::kTyped ? typed_rounds : rounds).push_back(rates);
      }
      connections.push_back(std::string("after the rounds ") + Path_Name(path) + ": " + Connections_Now(server.Pid()));
    }
    // The names of the threads as they are, to tell which connection each holds.
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.Pid()) + "/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      thread_names += " " + name;
    }
  }

  std::vector<double> fann;
  for (const Think_Case& c : cases) {
    static std::string last_shape;
    static std::string file;
    if (last_shape != c.shape->name) {
      file = Fann_File(data.path(), *c.shape);
      last_shape = c.shape->name;
    }
    fann.push_back(Fann_Load_Run(file, c.inputs, c.shape->layers.front(), c.vectors));
  }

  auto ratio = [](double a, double b) { return bench::Fixed(a > 0 && b > 0 ? a / b : -1, 3); };
  std::printf("\nThink through the server to 'thok' (packed reply) beside FANN's load + run, medians of %d (ms)\n\n",
              kRepetitions);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    rows.push_back({cases[c].shape->name, std::to_string(cases[c].vectors), bench::Fixed(first_load[c], 2),
                    bench::Fixed(cached[c], 2), bench::Fixed(fann[c], 2), ratio(first_load[c], fann[c]),
                    ratio(cached[c], fann[c])});
  }
  bench::Markdown_Table({"shape", "vectors", "server, first load", "server, cached", "FANN load + run",
                         "first load / FANN", "cached / FANN"},
                        rows);
  // The median round's ratio, and the range of the rounds' ratios.
  auto median_and_range = [](const std::vector<Rates>& of, double* median, std::string* range) {
    std::vector<double> ratios;
    for (const Rates& x : of) ratios.push_back(x.Ratio());
    std::sort(ratios.begin(), ratios.end());
    *median = ratios.empty() ? -1 : ratios[ratios.size() / 2];
    *range = ratios.empty() ? "-" : bench::Fixed(ratios.front(), 2) + " to " + bench::Fixed(ratios.back(), 2);
  };
  for (Path path : {Path::kBus, Path::kLine, Path::kTyped}) {
    std::printf("\nThinks of one vector on 784-128-10, %d clients at once against one client, %s (requests per "
                "second; this machine has %u hardware threads)\n\n",
                kClients, Path_Name(path), std::thread::hardware_concurrency());
    std::vector<std::vector<std::string>> round_rows;
    const std::vector<Rates>& of = path == Path::kLine ? line_rounds : path == Path::kTyped ? typed_rounds : rounds;
    for (std::size_t r = 0; r < of.size(); ++r) {
      const Rates& x = of[r];
      round_rows.push_back({std::to_string(r + 1), bench::Fixed(x.one, 0), bench::Fixed(x.sixteen, 0),
                            bench::Fixed(x.Ratio(), 3), bench::Fixed(x.server_cores, 1), bench::Fixed(x.bus_cores, 2),
                            bench::Fixed(x.bench_cores, 1), bench::Fixed(x.loop_cores, 2),
                            bench::Fixed(x.server_us_one, 1), bench::Fixed(x.server_us_sixteen, 1),
                            ratio(x.server_us_sixteen, x.server_us_one)});
    }
    bench::Markdown_Table({"round", "one client", "16 clients", "16 / one", "cores busy (16 clients): server",
                           "bus daemon", "the clients (this process)", "the server's loop thread",
                           "server us per think: one client", "16 clients", "16 / one"},
                          round_rows);
  }
  std::printf("\nBus messages per think (one client, over the bus): %s\n", bench::Fixed(messages_per_think, 1).c_str());
  std::printf("Bus messages per think (one client, through the typed Think): %s\n",
              bench::Fixed(messages_per_typed_think, 1).c_str());
  double bus_ratio = -1;
  std::string bus_range;
  median_and_range(rounds, &bus_ratio, &bus_range);
  double median_ratio = -1;
  std::string ratio_range;
  median_and_range(line_rounds, &median_ratio, &ratio_range);
  std::printf("Over the bus: median ratio %s (rounds %s); the single bus daemon caps the 16 clients.\n",
              bench::Fixed(bus_ratio, 3).c_str(), bus_range.c_str());
  std::printf("\nTargets\n\n");
  bench::Markdown_Table(
      {"target", "ratio", "met"},
      {{"784-128-10, 1000 vectors, cached: at most 1.5x FANN", ratio(cached[1], fann[1]),
        cached[1] > 0 && cached[1] <= 1.5 * fann[1] ? "yes" : "no"},
       {"784-128-10, 1 vector, cached: at most 0.1x FANN", ratio(cached[0], fann[0]),
        cached[0] > 0 && cached[0] <= 0.1 * fann[0] ? "yes" : "no"},
       {"16 clients on direct lines: at least 10x one client's requests/s (median of " + std::to_string(kRounds) +
            " rounds; range " + ratio_range + ")",
        bench::Fixed(median_ratio, 3), median_ratio >= 10 ? "yes" : "no"}});

  std::printf("\nThe typed interface: Think on 784-128-10 beside the envelope (cached), a direct line and FANN's "
              "load + run, medians of %d (ms)\n\n",
              kRepetitions);
  std::vector<std::vector<std::string>> typed_rows;
  for (std::size_t c = 0; c < 2; ++c) {
    typed_rows.push_back({std::to_string(cases[c].vectors), bench::Fixed(typed[c], 3), bench::Fixed(cached[c], 3),
                          bench::Fixed(line[c], 3), bench::Fixed(fann[c], 3), ratio(typed[c], cached[c]),
                          ratio(typed[c], fann[c])});
  }
  bench::Markdown_Table({"vectors", "typed Think", "envelope, cached", "direct line", "FANN load + run",
                         "Think / envelope", "Think / FANN"},
                        typed_rows);
  double typed_ratio = -1;
  std::string typed_range;
  median_and_range(typed_rounds, &typed_ratio, &typed_range);
  std::printf("\nThe server's bus connections\n");
  for (const std::string& at : connections) std::printf("  %s\n", at.c_str());
  std::printf("Its threads:%s\n", thread_names.c_str());
  std::printf("\nTargets of the typed interface\n\n");
  bench::Markdown_Table(
      {"target", "ratio", "met"},
      {{"784-128-10, 1 vector through Think: at most the envelope's time", ratio(typed[0], cached[0]),
        typed[0] > 0 && typed[0] <= cached[0] ? "yes" : "no"},
       {"784-128-10, 1 vector through Think: at most 0.05x FANN load + run", ratio(typed[0], fann[0]),
        typed[0] > 0 && typed[0] <= 0.05 * fann[0] ? "yes" : "no"},
       {"784-128-10, 1000 vectors through Think: at most 1.0x FANN load + run", ratio(typed[1], fann[1]),
        typed[1] > 0 && typed[1] <= fann[1] ? "yes" : "no"},
       {"16 clients through Think: at least 10x one client's requests/s (median of " + std::to_string(kRounds) +
            " rounds; range " + typed_range + ")",
        bench::Fixed(typed_ratio, 3), typed_ratio >= 10 ? "yes" : "no"}});
  Print_Cli_Beside_Peer(cli_ms, peer_ms);
  return 0;
}
