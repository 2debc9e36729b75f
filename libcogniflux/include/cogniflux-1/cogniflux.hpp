// cogniflux.hpp: a header-only C++17 wrapper of libcogniflux (cogniflux.h). A failed call throws
// cogniflux::Error, which carries the D-Bus error's name beside the server's text; results are values that
// own their memory. The C header's thread rule holds: a Client is used by one thread at a time.
#ifndef COGNIFLUX_1_COGNIFLUX_HPP
#define COGNIFLUX_1_COGNIFLUX_HPP

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cogniflux.h"

namespace cogniflux {

// A refused or failed call: name() is the D-Bus error's name, what() the server's (or the library's) text.
class Error : public std::runtime_error {
 public:
  // The base class keeps the text that what() returns, so only the name needs a member. Taking the
  // name by value lets Check move its string in without another copy.
  Error(std::string name, const std::string& message) : std::runtime_error(message), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

namespace detail {
// Throws the error a C call left, clearing it, when `code` is a failure.
inline void Check(int code, cfx_error* error) {
  if (code >= 0) return;
  // Both texts are copied before cfx_error_clear, because the pointers in *error can't be used
  // once it is cleared. A failure that left no name or message gets a generic one, since a
  // std::string can't be built from null.
  std::string name = error->name != nullptr ? error->name : "org.freedesktop.DBus.Error.Failed";
  std::string message = error->message != nullptr ? error->message : "the call failed";
  cfx_error_clear(error);
  throw Error(std::move(name), message);
}
}  // namespace detail

// A learn's settings; the setters return the object, so that they chain.
class Settings {
 public:
  // A deleter that is a plain function pointer has to be given together with the object. The
  // unique_ptr makes Settings movable but not copyable, and a moved-from Settings holds null.
  Settings() : settings_(cfx_settings_new(), cfx_settings_free) {
    if (!settings_) throw std::bad_alloc();
  }
  Settings& layers(const std::vector<uint32_t>& sizes) {
    Set(cfx_settings_set_layers(get(), sizes.data(), sizes.size()));
    return *this;
  }
  // The comma runs the C call first and then yields *this as the returned reference. The setters
  // that don't go through Set share this form.
  Settings& learning_rate(double rate) { return cfx_settings_set_learning_rate(get(), rate), *this; }
  Settings& momentum(double momentum) { return cfx_settings_set_momentum(get(), momentum), *this; }
  Settings& tolerance(double tolerance) { return cfx_settings_set_tolerance(get(), tolerance), *this; }
  Settings& seed(uint32_t seed) { return cfx_settings_set_seed(get(), seed), *this; }
  Settings& max_passes(uint32_t passes) { return cfx_settings_set_max_passes(get(), passes), *this; }
  Settings& tolerated_failures(uint32_t patterns) {
    return cfx_settings_set_tolerated_failures(get(), patterns), *this;
  }
  Settings& keep_unconverged(bool keep) { return cfx_settings_set_keep_unconverged(get(), keep), *this; }
  Settings& annotation(const std::string& key, const std::string& value) {
    Set(cfx_settings_set_annotation(get(), key.c_str(), value.c_str()));
    return *this;
  }
  Settings& request_token(const std::string& token) {
    Set(cfx_settings_set_request_token(get(), token.c_str()));
    return *this;
  }
  Settings& error_function(const std::string& function) {
    Set(cfx_settings_set_error_function(get(), function.c_str()));
    return *this;
  }
  Settings& output_function(const std::string& function) {
    Set(cfx_settings_set_output_function(get(), function.c_str()));
    return *this;
  }
  Settings& bias(bool bias) { return cfx_settings_set_bias(get(), bias), *this; }
  Settings& shuffle(bool shuffle) { return cfx_settings_set_shuffle(get(), shuffle), *this; }
  Settings& validation_fraction(double fraction) {
    return cfx_settings_set_validation_fraction(get(), fraction), *this;
  }
  Settings& patience(uint32_t passes) { return cfx_settings_set_patience(get(), passes), *this; }
  Settings& warm_start(int32_t generation) { return cfx_settings_set_warm_start(get(), generation), *this; }
  Settings& time_limit(double seconds) { return cfx_settings_set_time_limit(get(), seconds), *this; }
  Settings& validation_patterns(const std::vector<double>& inputs, const std::vector<double>& outputs) {
    // The sizes are numbers of doubles, not of patterns: three patterns with two inputs and one
    // output each give 6 and 3.
    Set(cfx_settings_set_validation_patterns(get(), inputs.data(), inputs.size(), outputs.data(), outputs.size()));
    return *this;
  }

  // The pointer stays owned by this object, so use it only while the Settings lives and don't free
  // it. It is non-const even from a const Settings, which is what Client::learn receives.
  cfx_settings* get() const { return settings_.get(); }

 private:
  static void Set(int code) {
    if (code < 0) throw std::bad_alloc();
  }
  std::unique_ptr<cfx_settings, void (*)(cfx_settings*)> settings_;
};

// Client::learn fills this by position, so the order of the members must match its initialiser
// list. Evaluation is filled the same way by Client::evaluate.
struct LearnResult {
  std::string result;  // "OK" or "Stopped at the bound"
  bool stopped_at_bound = false;
  int32_t generation = 0;
  std::string file;
  uint32_t passes = 0;
  uint32_t unlearned = 0;
  double error = 0;
  double seconds = 0;
};

// A stored network's info; the optional members are there when `known` has their CFX_INFO_* bit.
struct NetworkInfo {
  int32_t generation = 0;
  std::string file, created, origin, data_digest;
  std::vector<uint32_t> layers;
  // Tells a real zero from a missing value: a seed of 0 with CFX_INFO_SEED set was reported, while
  // a 0 without the bit is only the default.
  unsigned known = 0;
  double learning_rate = 0, momentum = 0, tolerance = 0, final_error = 0, training_seconds = 0;
  uint32_t seed = 0, tolerated_failures = 0, passes = 0, unlearned = 0, patterns = 0;
  bool stopped_at_bound = false;
  std::vector<std::pair<std::string, std::string>> annotations;
};

// How well a network fits a labelled set; the class members are there when has_classes.
struct Evaluation {
  uint32_t rows = 0;
  double mean_squared_error = 0;
  bool has_classes = false;
  double accuracy = 0, log_loss = 0;
  uint32_t classes = 0;
  // With 3 classes a full matrix has 9 counts, and the one for row 1, column 2 is at index 1 * 3 +
  // 2 = 5.
  std::vector<uint32_t> confusion;  // classes x classes, row-major: the true class, then the network's
};

namespace detail {
// Building a std::string from null is undefined, so null becomes an empty text. Callers therefore
// can't tell a missing text from an empty one.
inline std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Makes a deep copy and leaves c with its owner, so that list(), describe() and import_network()
// can release the C struct straight afterwards.
inline NetworkInfo From(const cfx_network_info& c) {
  NetworkInfo info;
  info.generation = c.generation;
  info.file = Text(c.file);
  info.created = Text(c.created);
  info.origin = Text(c.origin);
  info.data_digest = Text(c.data_digest);
  info.layers.assign(c.layers, c.layers + c.layer_count);
  info.known = c.known;
  info.learning_rate = c.learning_rate;
  info.momentum = c.momentum;
  info.tolerance = c.tolerance;
  info.final_error = c.final_error;
  info.training_seconds = c.training_seconds;
  info.seed = c.seed;
  info.tolerated_failures = c.tolerated_failures;
  info.passes = c.passes;
  info.unlearned = c.unlearned;
  info.patterns = c.patterns;
  info.stopped_at_bound = c.stopped_at_bound != 0;
  for (size_t i = 0; i < c.annotation_count; ++i) {
    // Key and value need no Text() here: Copy_Annotations reports an error when either copy fails,
    // so an info it filled has no null ones.
    info.annotations.emplace_back(c.annotations[i].key, c.annotations[i].value);
  }
  return info;
}
}  // namespace detail

// A connection acting for one application (cfx_client_new); blocking calls only. client() gives the C
// client for the asynchronous functions of cogniflux.h.
class Client {
 public:
  explicit Client(const std::string& application, const char* address = nullptr) {
    cfx_error error = CFX_ERROR_INIT;
    cfx_client* client = nullptr;
    detail::Check(cfx_client_new(application.c_str(), address, &client, &error), &error);
    // Ownership is taken only after Check has let the call pass. On failure the exception leaves
    // the constructor while client_ is still null.
    client_.reset(client);
  }

  LearnResult learn(const Settings& settings, const std::vector<double>& inputs,
                    const std::vector<double>& outputs) {
    cfx_error error = CFX_ERROR_INIT;
    cfx_learn_result c{};
    detail::Check(cfx_learn(get(), settings.get(), inputs.data(), inputs.size(), outputs.data(), outputs.size(), &c,
                            &error),
                  &error);
    // The texts are copied into a local result because cfx_learn_result_clear frees the C ones
    // before the return.
    LearnResult result{detail::Text(c.result), c.stopped_at_bound != 0, c.generation, detail::Text(c.file),
                       c.passes, c.unlearned, c.error, c.seconds};
    cfx_learn_result_clear(&c);
    return result;
  }

  std::vector<double> think(const std::vector<double>& inputs, int32_t generation = 0) {
    cfx_error error = CFX_ERROR_INIT;
    double* outputs = nullptr;
    size_t count = 0;
    detail::Check(cfx_think(get(), generation, inputs.data(), inputs.size(), &outputs, &count, &error), &error);
    // The vector copies the buffer that the C call handed over, and only then may cfx_free release
    // it.
    std::vector<double> result(outputs, outputs + count);
    cfx_free(outputs);
    return result;
  }

  Evaluation evaluate(const std::vector<double>& inputs, const std::vector<double>& outputs,
                      int32_t generation = 0) {
    cfx_error error = CFX_ERROR_INIT;
    cfx_evaluation c{};
    detail::Check(cfx_evaluate(get(), generation, inputs.data(), inputs.size(), outputs.data(), outputs.size(), &c,
                               &error),
                  &error);
    // The matrix starts empty and is filled below only when the C result has one. The class
    // figures are taken over unconditionally, so a caller looks at has_classes before using them.
    Evaluation result{c.rows, c.mean_squared_error, c.has_classes != 0, c.accuracy, c.log_loss, c.classes, {}};
    if (c.confusion != nullptr) result.confusion.assign(c.confusion, c.confusion + size_t(c.classes) * c.classes);
    cfx_evaluation_clear(&c);
    return result;
  }

  std::vector<NetworkInfo> list() {
    cfx_error error = CFX_ERROR_INIT;
    cfx_network_info* infos = nullptr;
    size_t count = 0;
    detail::Check(cfx_list(get(), &infos, &count, &error), &error);
    std::vector<NetworkInfo> result;
    for (size_t i = 0; i < count; ++i) result.push_back(detail::From(infos[i]));
    // Releases the contents of the entries as well as the array, so it needs the count that came
    // with the array and must follow the copying above.
    cfx_network_infos_free(infos, count);
    return result;
  }

  NetworkInfo describe(int32_t generation) {
    cfx_error error = CFX_ERROR_INIT;
    cfx_network_info c{};
    detail::Check(cfx_describe(get(), generation, &c, &error), &error);
    NetworkInfo info = detail::From(c);
    cfx_network_info_clear(&c);
    return info;
  }

  std::string export_network(int32_t generation = 0) {
    cfx_error error = CFX_ERROR_INIT;
    char* text = nullptr;
    detail::Check(cfx_export(get(), generation, &text, &error), &error);
    std::string result = text;
    cfx_free(text);
    return result;
  }

  NetworkInfo import_network(const std::string& exported) {
    cfx_error error = CFX_ERROR_INIT;
    cfx_network_info c{};
    detail::Check(cfx_import(get(), exported.c_str(), &c, &error), &error);
    NetworkInfo info = detail::From(c);
    // Frees what the members of c point to, not c itself, which is on the stack.
    cfx_network_info_clear(&c);
    return info;
  }

  void remove(int32_t generation) {
    cfx_error error = CFX_ERROR_INIT;
    detail::Check(cfx_remove(get(), generation, &error), &error);
  }

  // A failure throws, so a returned 0 is the count from a call that succeeded and not a sign of an
  // error.
  uint32_t cancel() {
    cfx_error error = CFX_ERROR_INIT;
    uint32_t cancelled = 0;
    detail::Check(cfx_cancel(get(), &cancelled, &error), &error);
    return cancelled;
  }

  // The Client keeps ownership: the pointer must not be freed by the caller, nor used after the
  // Client is gone.
  cfx_client* get() const { return client_.get(); }

 private:
  // A deleter type with no state lets client_ start out null without arguments, which the Client
  // constructor relies on.
  struct Free {
    void operator()(cfx_client* client) const { cfx_client_free(client); }
  };
  std::unique_ptr<cfx_client, Free> client_;
};

}  // namespace cogniflux

#endif  // COGNIFLUX_1_COGNIFLUX_HPP
