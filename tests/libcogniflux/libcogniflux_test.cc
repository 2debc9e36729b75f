// libcogniflux against the real server on the test program's private bus: the blocking calls from a learn
// to a remove, the server's errors arriving with their D-Bus names and texts, a learn followed from a poll
// loop with its progress and finished callbacks, cancelled two ways, and a job whose server goes; and the
// library's exported symbols.
#include <gtest/gtest.h>
#include <errno.h>
#include <nettle/sha2.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cogniflux.h"
#include "cogniflux.hpp"
#include "tests/e2e/server_fixture.h"

namespace {

using e2e::kClient;

// Drives the C client API and its C++ wrapper from settings to stored network and compares what
// comes back with figures known for a small XOR learn. The fixture gives each of its tests one
// client and one error, while Xor_Settings and Endless_Settings supply a learn that converges and
// one that has to be ended from outside. Blocking calls return their results directly.
// Asynchronous ones write into an object the test owns, through callbacks that run while
// Loop_Until dispatches the client, so a test must keep looping until that object says the job is
// over.
const double kXorInputs[] = {0, 0, 0, 1, 1, 0, 1, 1};
// One target per pair of inputs: row r reads kXorInputs[2r] and kXorInputs[2r + 1], so row 2 is
// (1, 0) with target 1. The calls below pass 8 and 4, counts of doubles and not of rows.
const double kXorTargets[] = {0, 1, 1, 0};

// Lets unique_ptr release the C handle on every way out of a test, including the early return of a
// failed ASSERT.
struct SettingsFree {
  void operator()(cfx_settings* settings) const { cfx_settings_free(settings); }
};
using Settings = std::unique_ptr<cfx_settings, SettingsFree>;

// The 2-4-1 XOR learn that converges with seed 42 (806 passes).
Settings Xor_Settings(std::vector<uint32_t> layers = {2, 4, 1}) {
  Settings settings(cfx_settings_new());
  // `layers` is this function's own vector and is gone once it returns, while the settings are
  // used afterwards, so this relies on the setter not holding on to the pointer.
  cfx_settings_set_layers(settings.get(), layers.data(), layers.size());
  cfx_settings_set_learning_rate(settings.get(), 0.5);
  cfx_settings_set_momentum(settings.get(), 0.9);
  cfx_settings_set_tolerance(settings.get(), 0.1);
  cfx_settings_set_seed(settings.get(), 42);
  return settings;
}

// XOR cannot be learned by 2-2-1 without a bias: this learn trains until it is cancelled.
Settings Endless_Settings() {
  Settings settings = Xor_Settings({2, 2, 1});
  // Replaces the 0.1 that Xor_Settings has already set; rate, momentum and seed stay as they were.
  // No pass or time limit is set here, so a test using these settings must cancel the learn, add a
  // limit or stop the server.
  cfx_settings_set_tolerance(settings.get(), 0.01);
  return settings;
}

// What a job's callbacks saw.
struct Seen {
  std::vector<cfx_progress> progress;
  // The state text of each report in `progress`, at the same index, held as a string of its own so
  // that it can be read after the callback has returned.
  std::vector<std::string> states;
  bool finished = false;
  std::string error_name, error_message, result;
  uint32_t passes = 0;
  std::string file;
};

void On_Progress(cfx_job*, const cfx_progress* progress, void* data) {
  // `data` is the pointer given to cfx_learn_async, so the Seen has to stay alive for as long as
  // the job can still call back.
  Seen* seen = static_cast<Seen*>(data);
  seen->progress.push_back(*progress);
  seen->states.push_back(progress->state);
}

void On_Finished(cfx_job*, const cfx_learn_result* result, const cfx_error* error, void* data) {
  Seen* seen = static_cast<Seen*>(data);
  seen->finished = true;
  // Either pointer may be null, and the strings belonging to a null one keep their initial empty
  // value. That is how a test tells a learn that ended with a network from one that ended with an
  // error. The texts are copied because the test reads them after this callback has returned.
  if (error != nullptr) {
    seen->error_name = error->name;
    seen->error_message = error->message;
  }
  if (result != nullptr) {
    seen->result = result->result;
    seen->passes = result->passes;
    seen->file = result->file;
  }
}

class LibcognifluxTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // If this fails, GoogleTest skips the test body but still runs TearDown.
    ASSERT_EQ(cfx_client_new(kClient, nullptr, &client_, &error_), 0) << error_.message;
  }
  void TearDown() override {
    // The client goes before the base fixture is torn down, the reverse of SetUp. The pointer is
    // null here when a test has already freed the client itself.
    cfx_client_free(client_);
    cfx_error_clear(&error_);
    ServerTest::TearDown();
  }

  // Runs the client as an application's poll loop would until `done` or a minute has passed.
  bool Loop_Until(const std::function<bool()>& done) {
    // The steady clock keeps the limit at a minute even if the wall clock is set meanwhile. `done`
    // is tested before the deadline on each turn, so a condition met during the last dispatch
    // still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      uint64_t until = 0;
      EXPECT_EQ(cfx_client_get_timeout(client_, &until), 0);
      // The client's timeout is compared as an absolute time in microseconds on CLOCK_MONOTONIC,
      // so the present has to be read from the same clock and brought to the same unit.
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t now_usec = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
      int wait_ms = 100;
      // UINT64_MAX means no timeout is pending, and the wait stays at 100 ms. With now at 1000000,
      // an `until` of 1030500 gives 30500 / 1000 = 30 ms, and one of 5000000 is cut to 100 ms so
      // that `done` and the deadline are looked at again soon. A time already past must be caught
      // before the subtraction, which is unsigned and would wrap to a huge wait.
      if (until != UINT64_MAX) {
        wait_ms = until <= now_usec ? 0 : int(std::min<uint64_t>(100, (until - now_usec) / 1000));
      }
      // Descriptor and events are asked for afresh on each turn, since what the client waits for
      // can change with every dispatch.
      pollfd descriptor{cfx_client_get_fd(client_), short(cfx_client_get_events(client_)), 0};
      // The result is not needed: the dispatch below runs after a timeout as well as after
      // traffic, so work that is due by time alone gets its turn.
      poll(&descriptor, 1, wait_ms);
      // A failing dispatch ends the loop, but the callback the test waits for may have run
      // already, so the condition decides the answer one last time.
      if (cfx_client_dispatch(client_, &error_) < 0) return done();
    }
    return true;
  }

  // The result belongs to the caller, who must pass it to cfx_learn_result_clear. EXPECT is used
  // because ASSERT cannot return from a function that has a value; after a failure the caller gets
  // whatever the call left in the zeroed struct.
  cfx_learn_result Learn(const cfx_settings* settings) {
    cfx_learn_result result{};
    EXPECT_EQ(cfx_learn(client_, settings, kXorInputs, 8, kXorTargets, 4, &result, &error_), 0) << error_.message;
    return result;
  }

  // Learns the XOR network, for a test of what follows.
  void Store_Xor() {
    cfx_learn_result result = Learn(Xor_Settings().get());
    cfx_learn_result_clear(&result);
  }

  cfx_client* client_ = nullptr;
  cfx_error error_ = CFX_ERROR_INIT;
};

TEST_F(LibcognifluxTest, ANetworkIsLearnedThoughtWithListedExportedImportedAndRemoved) {
  Settings settings = Xor_Settings();
  cfx_settings_set_annotation(settings.get(), "purpose", "xor");
  cfx_learn_result result = Learn(settings.get());
  EXPECT_STREQ(result.result, "OK");
  EXPECT_FALSE(result.stopped_at_bound);
  EXPECT_EQ(result.passes, 806u);
  EXPECT_EQ(result.unlearned, 0u);
  EXPECT_EQ(result.generation, 0);
  ASSERT_EQ(Files_Of(kClient).size(), 1u);
  EXPECT_EQ(Files_Of(kClient)[0].leaf, result.file);
  // Copied out before the clear on the next line, because the name is compared again with the
  // listing and with the older generation further down.
  const std::string file = result.file;
  cfx_learn_result_clear(&result);

  double* outputs = nullptr;
  size_t output_count = 0;
  ASSERT_EQ(cfx_think(client_, 0, kXorInputs, 8, &outputs, &output_count, &error_), 0) << error_.message;
  ASSERT_EQ(output_count, 4u);
  for (size_t row = 0; row < 4; ++row) EXPECT_NEAR(outputs[row], kXorTargets[row], 0.1) << "row " << row;
  cfx_free(outputs);

  cfx_network_info* infos = nullptr;
  size_t count = 0;
  ASSERT_EQ(cfx_list(client_, &infos, &count, &error_), 0) << error_.message;
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(infos[0].generation, 0);
  EXPECT_EQ(infos[0].file, file);
  EXPECT_STREQ(infos[0].origin, "trained");
  ASSERT_EQ(infos[0].layer_count, 3u);
  EXPECT_EQ(infos[0].layers[1], 4u);
  EXPECT_TRUE(infos[0].known & CFX_INFO_SEED);
  EXPECT_EQ(infos[0].seed, 42u);
  EXPECT_EQ(infos[0].passes, 806u);
  // `&` binds tighter than `&&`, so this reads (known & flag) && stopped_at_bound. It holds both
  // when the server does not report the field and when it reports it as false.
  EXPECT_FALSE(infos[0].known & CFX_INFO_STOPPED_AT_BOUND && infos[0].stopped_at_bound);
  ASSERT_EQ(infos[0].annotation_count, 1u);
  EXPECT_STREQ(infos[0].annotations[0].key, "purpose");
  EXPECT_STREQ(infos[0].annotations[0].value, "xor");
  cfx_network_infos_free(infos, count);

  char* exported = nullptr;
  ASSERT_EQ(cfx_export(client_, 0, &exported, &error_), 0) << error_.message;
  cfx_network_info imported{};
  ASSERT_EQ(cfx_import(client_, exported, &imported, &error_), 0) << error_.message;
  cfx_free(exported);
  EXPECT_STREQ(imported.origin, "imported");
  EXPECT_EQ(imported.generation, 0);
  cfx_network_info_clear(&imported);
  cfx_network_info older{};
  // The import has taken generation 0, which moves the trained network to -1; the file name shows
  // that it is the same one. Removing -1 afterwards must therefore leave just the imported
  // network.
  ASSERT_EQ(cfx_describe(client_, -1, &older, &error_), 0) << error_.message;
  EXPECT_EQ(older.file, file);
  cfx_network_info_clear(&older);

  ASSERT_EQ(cfx_remove(client_, -1, &error_), 0) << error_.message;
  ASSERT_EQ(cfx_list(client_, &infos, &count, &error_), 0) << error_.message;
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(infos[0].origin, "imported");
  cfx_network_infos_free(infos, count);
}

TEST_F(LibcognifluxTest, AnEvaluationMeasuresTheNetworkOnLabelledRows) {
  Store_Xor();
  cfx_evaluation evaluation{};
  ASSERT_EQ(cfx_evaluate(client_, 0, kXorInputs, 8, kXorTargets, 4, &evaluation, &error_), 0) << error_.message;
  EXPECT_EQ(evaluation.rows, 4u);
  EXPECT_GT(evaluation.mean_squared_error, 0);
  // An output within 0.1 of its target adds at most 0.1 * 0.1 = 0.01 to the sum of squares, so the
  // mean over the four rows stays below 0.01.
  EXPECT_LT(evaluation.mean_squared_error, 0.01);
  // One output with targets 0 and 1: two classes, every row given its own.
  ASSERT_TRUE(evaluation.has_classes);
  EXPECT_EQ(evaluation.accuracy, 1.0);
  ASSERT_EQ(evaluation.classes, 2u);
  ASSERT_NE(evaluation.confusion, nullptr);
  // The confusion table is flat, classes * classes = 4 counts. The targets 0, 1, 1, 0 hold two
  // rows of each class, so a network that gets every row right has 2 at both diagonal places,
  // indexes 0 and 3, and 0 elsewhere.
  EXPECT_EQ(std::vector<uint32_t>(evaluation.confusion, evaluation.confusion + 4),
            (std::vector<uint32_t>{2, 0, 0, 2}));
  cfx_evaluation_clear(&evaluation);
  EXPECT_EQ(evaluation.confusion, nullptr);
}

TEST_F(LibcognifluxTest, TheServersErrorsArriveWithTheirNamesAndTexts) {
  Store_Xor();
  Settings zero_layer = Xor_Settings({2, 0, 1});
  Settings unbounded_221 = Xor_Settings({2, 2, 1});
  // The bound makes this learn end by itself, so the blocking call returns with an error instead
  // of training on.
  cfx_settings_set_max_passes(unbounded_221.get(), 2000);
  // Built by hand because Xor_Settings always sets a tolerance, and this case needs the key to be
  // absent.
  Settings no_tolerance(cfx_settings_new());
  const uint32_t layers[] = {2, 4, 1};
  cfx_settings_set_layers(no_tolerance.get(), layers, 3);
  cfx_settings_set_learning_rate(no_tolerance.get(), 0.5);
  cfx_settings_set_momentum(no_tolerance.get(), 0.9);
  Settings cubic = Xor_Settings();
  cfx_settings_set_error_function(cubic.get(), "cubic");
  Settings timed = Endless_Settings();
  cfx_settings_set_time_limit(timed.get(), 0.3);
  Settings short_validation = Xor_Settings();
  // Four input pairs but three targets. The setter accepts the mismatch, and the error is expected
  // only from the learn.
  ASSERT_EQ(cfx_settings_set_validation_patterns(short_validation.get(), kXorInputs, 8, kXorTargets, 3), 0);
  double* outputs = nullptr;
  size_t output_count = 0;
  struct Case {
    const char* what;
    std::function<int(cfx_error*)> call;
    const char* name;
    const char* text;  // a part of the message
  };
  const auto learn = [&](const cfx_settings* settings) {
    // The pointer is captured by value because the outer parameter is gone by the time the case
    // runs. The Settings objects above own what it points to and must outlive the loop over the
    // cases.
    return [this, settings](cfx_error* error) {
      cfx_learn_result result{};
      const int r = cfx_learn(client_, settings, kXorInputs, 8, kXorTargets, 4, &result, error);
      cfx_learn_result_clear(&result);
      return r;
    };
  };
  const Case cases[] = {
      {"a layer of no neurons", learn(zero_layer.get()), "org.cogniflux.Cogniflux1.Error.InvalidArgument", "layer"},
      {"no tolerance", learn(no_tolerance.get()), "org.cogniflux.Cogniflux1.Error.InvalidArgument",
       "settings key tolerance is required"},
      {"an unknown error function", learn(cubic.get()), "org.cogniflux.Cogniflux1.Error.InvalidArgument",
       "error_function must be squared or cross_entropy"},
      {"a learn that reaches its bound", learn(unbounded_221.get()), "org.cogniflux.Cogniflux1.Error.NotConverged",
       "Training did not converge"},
      {"a learn that reaches its time limit", learn(timed.get()), "org.cogniflux.Cogniflux1.Error.NotConverged",
       "within the time_limit of 0.3 s"},
      {"validation patterns with a target short", learn(short_validation.get()),
       "org.cogniflux.Cogniflux1.Error.InvalidArgument", "validation_output_values holds 3 patterns"},
      {"no settings", learn(nullptr), "org.freedesktop.DBus.Error.InvalidArgs", "settings is NULL"},
      {"a think of an unknown generation",
       [&](cfx_error* error) { return cfx_think(client_, -3, kXorInputs, 8, &outputs, &output_count, error); },
       "org.cogniflux.Cogniflux1.Error.NotFound", "Not Found"},
      {"inputs that are no whole vectors",
       [&](cfx_error* error) { return cfx_think(client_, 0, kXorInputs, 3, &outputs, &output_count, error); },
       "org.cogniflux.Cogniflux1.Error.InvalidArgument", "input_values holds 3 doubles"},
      {"a remove of an unknown generation", [&](cfx_error* error) { return cfx_remove(client_, -4, error); },
       "org.cogniflux.Cogniflux1.Error.NotFound", "Network not found"},
      {"an export of an unknown generation",
       [&](cfx_error* error) {
         char* text = nullptr;
         return cfx_export(client_, -2, &text, error);
       },
       "org.cogniflux.Cogniflux1.Error.NotFound", "Network not found"},
      {"an evaluation with fewer targets than rows",
       [&](cfx_error* error) {
         cfx_evaluation evaluation{};
         return cfx_evaluate(client_, 0, kXorInputs, 8, kXorTargets, 3, &evaluation, error);
       },
       "org.cogniflux.Cogniflux1.Error.InvalidArgument", "outputs"},
      {"an evaluation of an unknown generation",
       [&](cfx_error* error) {
         cfx_evaluation evaluation{};
         return cfx_evaluate(client_, -1, kXorInputs, 8, kXorTargets, 4, &evaluation, error);
       },
       "org.cogniflux.Cogniflux1.Error.NotFound", "Not Found"},
      {"an import that does not read",
       [&](cfx_error* error) { return cfx_import(client_, "not a network", nullptr, error); },
       "org.cogniflux.Cogniflux1.Error.InvalidArgument", ""},
  };
  for (const Case& c : cases) {
    // A fresh error for each case, so that a name or text left by one refusal cannot satisfy the
    // checks of the next.
    cfx_error error = CFX_ERROR_INIT;
    EXPECT_LT(c.call(&error), 0) << c.what;
    ASSERT_NE(error.name, nullptr) << c.what;
    EXPECT_STREQ(error.name, c.name) << c.what << ": " << error.message;
    EXPECT_NE(std::string(error.message).find(c.text), std::string::npos) << c.what << ": " << error.message;
    cfx_error_clear(&error);
    EXPECT_EQ(error.name, nullptr);
  }
  // Both refused thinks were given this same pointer, and neither may have stored anything in it.
  EXPECT_EQ(outputs, nullptr);
  // Nothing the refusals touched changed: the one network is still there.
  EXPECT_EQ(Files_Of(kClient).size(), 1u);
}

// Patterns too large for one call go in a sealed memfd: the server trains on all of them, and the data it
// names is exactly the data given (the digest of the values in table order, inputs then targets per row).
TEST_F(LibcognifluxTest, PatternsTooLargeForACallReachTheServerWhole) {
  // A pattern is three doubles, 24 bytes. Dividing the limit by 24 gives the rows that still fit,
  // and 1000 more go clearly past it: a limit of 2400 bytes would give 100 + 1000 = 1100 rows, or
  // 26400 bytes.
  const size_t patterns = CFX_INLINE_PATTERN_BYTES / (3 * sizeof(double)) + 1000;
  std::vector<double> inputs, targets;
  sha256_ctx digest;
  sha256_init(&digest);
  for (size_t row = 0; row < patterns; ++row) {
    // `a` is 1 on every third row, `b` on every odd one, and `t` is their XOR. Rows 0 to 3 give
    // (1, 0), (0, 1), (0, 0) and (1, 1), so all four combinations occur and the pattern repeats
    // every six rows.
    const double a = double((row * 7) % 3 == 0), b = double(row % 2), t = double(a != b);
    inputs.push_back(a);
    inputs.push_back(b);
    targets.push_back(t);
    for (const double value : {a, b, t}) {  // the server's digest: each value's IEEE bytes, least significant first
      uint8_t bytes[8];
      uint64_t bits;
      static_assert(sizeof bits == sizeof value);
      memcpy(&bits, &value, sizeof bits);
      // Shifting the integer, rather than hashing the memory of the double, yields the same byte
      // order on any host. The value 1.0 has the bits 0x3FF0000000000000 and is hashed as six zero
      // bytes, then F0, then 3F.
      for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(bits >> (8 * i));
      sha256_update(&digest, sizeof bytes, bytes);
    }
  }
  uint8_t sum[SHA256_DIGEST_SIZE];
  sha256_digest(&digest, sizeof sum, sum);
  std::string expected = "sha256:";
  for (const uint8_t byte : sum) {
    static const char kHex[] = "0123456789abcdef";
    // High half first, in lowercase: the byte 0xAF becomes "af".
    expected += kHex[byte >> 4];
    expected += kHex[byte & 15];
  }
  Settings settings = Xor_Settings();
  // One pass is enough, since only the data's way to the server matters here. Such a learn does
  // not converge, so keep_unconverged is needed for the call to succeed and leave a network whose
  // digest can be described.
  cfx_settings_set_max_passes(settings.get(), 1);
  cfx_settings_set_keep_unconverged(settings.get(), 1);
  cfx_learn_result result{};
  ASSERT_EQ(cfx_learn(client_, settings.get(), inputs.data(), inputs.size(), targets.data(), targets.size(), &result,
                      &error_),
            0)
      << error_.name << ": " << error_.message;
  EXPECT_EQ(result.passes, 1u);
  cfx_learn_result_clear(&result);
  cfx_network_info info{};
  ASSERT_EQ(cfx_describe(client_, 0, &info, &error_), 0) << error_.message;
  EXPECT_EQ(info.patterns, patterns);
  ASSERT_NE(info.data_digest, nullptr);
  EXPECT_EQ(std::string(info.data_digest), expected);
  cfx_network_info_clear(&info);
}

TEST_F(LibcognifluxTest, AClientOfABusThatCannotBeReachedSaysWhichAddress) {
  cfx_client* other = nullptr;
  cfx_error error = CFX_ERROR_INIT;
  EXPECT_LT(cfx_client_new(kClient, "unix:path=/nonexistent/cogniflux-bus", &other, &error), 0);
  EXPECT_EQ(other, nullptr);
  ASSERT_NE(error.message, nullptr);
  EXPECT_NE(std::string(error.message).find("unix:path=/nonexistent/cogniflux-bus"), std::string::npos)
      << error.message;
  cfx_error_clear(&error);
  EXPECT_LT(cfx_client_new("", nullptr, &other, &error), 0);
  EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.InvalidArgs");
  cfx_error_clear(&error);
}

TEST_F(LibcognifluxTest, AnAsynchronousLearnReportsItsProgressAndFinishesWithItsNetwork) {
  Seen seen;
  cfx_job* job = nullptr;
  // The temporary settings are freed when this statement ends, before the loop below has run, so
  // the job may not depend on them once it has started.
  ASSERT_EQ(cfx_learn_async(client_, Xor_Settings().get(), kXorInputs, 8, kXorTargets, 4, On_Progress, On_Finished,
                            &seen, &job, &error_),
            0)
      << error_.message;
  EXPECT_EQ(std::string(cfx_job_get_path(job)).rfind("/org/cogniflux/Cogniflux1/learn/", 0), 0u);
  ASSERT_TRUE(Loop_Until([&] { return seen.finished; })) << error_.message;
  EXPECT_TRUE(cfx_job_is_finished(job));
  EXPECT_EQ(seen.error_name, "") << seen.error_message;
  EXPECT_EQ(seen.result, "OK");
  EXPECT_EQ(seen.passes, 806u);
  ASSERT_EQ(Files_Of(kClient).size(), 1u);
  EXPECT_EQ(Files_Of(kClient)[0].leaf, seen.file);
  // A learn this short may end before its first report; the ones it made carry its figures (the cancel test
  // below waits for reports of a long one).
  for (const cfx_progress& report : seen.progress) {
    EXPECT_EQ(report.patterns, 4u);
    EXPECT_LE(report.pass, 806u);
  }
  cfx_job_free(job);
}

TEST_F(LibcognifluxTest, AnAsynchronousLearnCancelledEndsCancelledWithNothingStored) {
  // Each way must end the job with the same error. The second goes through the client instead of
  // the job and reports how many learns it stopped, here the one that is running.
  const std::vector<std::pair<const char*, std::function<int(cfx_job*, cfx_error*)>>> ways = {
      {"the job's cancel", [](cfx_job* job, cfx_error* error) { return cfx_job_cancel(job, error); }},
      {"the application's cancel",
       [this](cfx_job*, cfx_error* error) {
         uint32_t cancelled = 0;
         const int r = cfx_cancel(client_, &cancelled, error);
         EXPECT_EQ(cancelled, 1u);
         return r;
       }},
  };
  for (const auto& [way, cancel] : ways) {
    Seen seen;
    cfx_job* job = nullptr;
    ASSERT_EQ(cfx_learn_async(client_, Endless_Settings().get(), kXorInputs, 8, kXorTargets, 4, On_Progress,
                              On_Finished, &seen, &job, &error_),
              0)
        << way << ": " << error_.message;
    // It trains: its passes are reported while the loop runs.
    ASSERT_TRUE(Loop_Until([&] { return !seen.progress.empty() && seen.progress.back().pass > 0; })) << way;
    // Looks at the latest report, the one whose pass count ended the wait above.
    EXPECT_EQ(seen.states.back(), "running") << way;
    ASSERT_EQ(cancel(job, &error_), 0) << way << ": " << error_.message;
    ASSERT_TRUE(Loop_Until([&] { return seen.finished; })) << way;
    EXPECT_EQ(seen.error_name, "org.cogniflux.Cogniflux1.Error.Cancelled") << way;
    EXPECT_EQ(seen.error_message, "Training cancelled") << way;
    EXPECT_EQ(seen.result, "") << way;
    // A job that has ended is left as it is.
    EXPECT_EQ(cfx_job_cancel(job, &error_), 0) << way << ": " << error_.message;
    cfx_job_free(job);
  }
  // Checked after both ways, so neither cancelled learn may have left a file behind.
  EXPECT_TRUE(Files_Of(kClient).empty());
}

TEST_F(LibcognifluxTest, AJobWhoseServerLeavesTheBusEndsWithAnError) {
  Seen seen;
  cfx_job* job = nullptr;
  ASSERT_EQ(cfx_learn_async(client_, Endless_Settings().get(), kXorInputs, 8, kXorTargets, 4, nullptr, On_Finished,
                            &seen, &job, &error_),
            0)
      << error_.message;
  // SIGKILL cannot be handled, so the server sends no last word about the job, and the finish has
  // to come from the client noticing that its peer has gone. Waiting for the process first makes
  // sure of that before the loop starts.
  server_->Signal(SIGKILL);
  server_->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(Loop_Until([&] { return seen.finished; }));
  EXPECT_EQ(seen.error_name, "org.freedesktop.DBus.Error.NoReply") << seen.error_message;
  EXPECT_EQ(seen.error_message, "the server left the bus before the learn ended");
  cfx_job_free(job);
}

TEST_F(LibcognifluxTest, AJobMayBeFreedInItsOwnCallbackAndOutlivesItsClient) {
  // A C callback cannot capture, so the lambda gets all it needs through `data`: the client to
  // dispatch and the places for what it saw.
  struct Freed {
    cfx_client* client = nullptr;
    bool called = false;
    int nested_dispatch = 0;
    std::string nested_error;
  } freed;
  freed.client = client_;
  cfx_job* job = nullptr;
  ASSERT_EQ(cfx_learn_async(
                client_, Xor_Settings().get(), kXorInputs, 8, kXorTargets, 4, nullptr,
                [](cfx_job* self, const cfx_learn_result*, const cfx_error*, void* data) {
                  Freed* freed = static_cast<Freed*>(data);
                  freed->called = true;
                  // An error of its own, because the dispatch that is running this callback was
                  // given the fixture's error_.
                  cfx_error error = CFX_ERROR_INIT;
                  freed->nested_dispatch = cfx_client_dispatch(freed->client, &error);
                  if (error.message != nullptr) freed->nested_error = error.message;
                  cfx_error_clear(&error);
                  // After this `job` in the test points to a freed object, so the test reads only
                  // `freed` from here on.
                  cfx_job_free(self);
                },
                &freed, &job, &error_),
            0)
      << error_.message;
  ASSERT_TRUE(Loop_Until([&] { return freed.called; }));
  // A dispatch inside a callback is refused, saying so, and the client goes on.
  EXPECT_EQ(freed.nested_dispatch, -EBUSY);
  EXPECT_NE(freed.nested_error.find("inside a callback"), std::string::npos) << freed.nested_error;

  cfx_job* kept = nullptr;
  ASSERT_EQ(cfx_learn_async(client_, Endless_Settings().get(), kXorInputs, 8, kXorTargets, 4, nullptr, nullptr,
                            nullptr, &kept, &error_),
            0)
      << error_.message;
  uint32_t cancelled = 0;
  // Stops the endless learn on the server while there is still a client to ask with; once the
  // client is freed, `kept` can no longer cancel it.
  ASSERT_EQ(cfx_cancel(client_, &cancelled, &error_), 0) << error_.message;
  cfx_client_free(client_);
  // Keeps TearDown from freeing the client a second time.
  client_ = nullptr;
  cfx_error error = CFX_ERROR_INIT;
  // The job is still a valid object without its client: cancelling it fails with an error instead
  // of touching the freed client, and it still has to be freed by its owner.
  EXPECT_LT(cfx_job_cancel(kept, &error), 0);
  EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.Disconnected");
  cfx_error_clear(&error);
  cfx_job_free(kept);
}

// The C++ wrapper: the same calls as values, a refusal thrown with its name.
TEST_F(LibcognifluxTest, TheCppWrapperLearnsThinksAndThrowsTheServersError) {
  // A second client under the same application name, next to the fixture's. The wrapper owns its
  // handle, so nothing has to be freed here even if a call throws.
  cogniflux::Client client(kClient);
  const std::vector<double> inputs(kXorInputs, kXorInputs + 8);
  const cogniflux::LearnResult learned = client.learn(
      cogniflux::Settings().layers({2, 4, 1}).learning_rate(0.5).momentum(0.9).tolerance(0.1).seed(42), inputs,
      {0, 1, 1, 0});
  EXPECT_EQ(learned.result, "OK");
  EXPECT_EQ(learned.passes, 806u);
  const std::vector<double> outputs = client.think(inputs);
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_NEAR(outputs[1], 1, 0.1);
  const std::vector<cogniflux::NetworkInfo> networks = client.list();
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0].file, learned.file);
  EXPECT_EQ(networks[0].layers, (std::vector<uint32_t>{2, 4, 1}));
  const cogniflux::Evaluation evaluation = client.evaluate(inputs, {0, 1, 1, 0});
  EXPECT_EQ(evaluation.rows, 4u);
  EXPECT_EQ(evaluation.confusion, (std::vector<uint32_t>{2, 0, 0, 2}));
  try {
    client.think(inputs, -2);
    // Reached only when the call returns instead of throwing; without it a missing exception would
    // let the test pass.
    ADD_FAILURE() << "a think of generation -2 answered";
  } catch (const cogniflux::Error& error) {
    EXPECT_EQ(error.name(), "org.cogniflux.Cogniflux1.Error.NotFound");
    EXPECT_STREQ(error.what(), "Entry of NetworkFile Not Found");
  }
}

// The library's dynamic symbols are its C functions and the version node, nothing of the C++ inside.
TEST(LibcognifluxAbiTest, TheLibraryExportsOnlyItsCFunctions) {
  int status = -1;
  const std::string symbols =
      e2e::Shell(std::string("nm -D --defined-only --format=posix ") + COGNIFLUX_LIBRARY_PATH, &status);
  ASSERT_EQ(status, 0) << symbols;
  size_t functions = 0;
  size_t start = 0;
  while (start < symbols.size()) {
    const size_t end = symbols.find('\n', start);
    const std::string line = symbols.substr(start, end - start);
    // The last line may lack a newline: `end` is then npos, substr has already taken the rest, and
    // `start` moves to the end so that the loop stops.
    start = end == std::string::npos ? symbols.size() : end + 1;
    if (line.empty()) continue;
    // The POSIX format puts the name first, then type, value and size separated by spaces. A
    // versioned name keeps its suffix in that first field, as in cfx_think@@COGNIFLUX_1, where @@
    // marks the default version that new programs link to.
    const std::string name = line.substr(0, line.find(' '));
    if (name == "COGNIFLUX_1") continue;
    EXPECT_EQ(name.rfind("cfx_", 0), 0u) << line;
    EXPECT_NE(name.find("@@COGNIFLUX_1"), std::string::npos) << line;
    ++functions;
  }
  // An empty listing would pass the loop without a single check.
  EXPECT_GT(functions, 0u);
  const std::string soname =
      e2e::Shell(std::string("objdump -p ") + COGNIFLUX_LIBRARY_PATH + " | grep SONAME", &status);
  EXPECT_NE(soname.find("libcogniflux.so.1"), std::string::npos) << soname;
}

}  // namespace
