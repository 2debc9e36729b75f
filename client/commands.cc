#include "client/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "client/client_app.h"
#include "client/command_support.h"
#include "client/data_mapping.h"
#include "client/labels.h"
#include "client/number_format.h"
#include "client/networks.h"
#include "client/progress_line.h"
#include "client/replies.h"
#include "client/requests.h"
#include "client/tolerated_failures.h"
#include "platform/errors.h"
#include "platform/os.h"
#include "platform/roster.h"
#include "protocol/evaluate_request.h"
#include "protocol/protocol.h"

namespace client {
namespace {

constexpr double kDefaultThinkTimeout = 60;
constexpr double kDefaultQuitTimeout = 10;

bool Finite(double v) { return std::isfinite(v); }

}  // namespace

int Complain(const std::string& text, int status) {
  std::cerr << "cogniflux: " << text << std::endl;
  return status;
}

std::string Not_Running() {
  return std::string("the server is not running: nothing owns ") + protocol::kServerSignature +
         " on the session bus (start cogniflux-server first)";
}

std::unique_ptr<ClientApp> Join(const RequestOptions& options, int* failure) {
  status_t status = B_OK;
  auto app = std::make_unique<ClientApp>(options.signature.c_str(), &status);
  if (status == B_OK) status = app->InitCheck();
  if (status == B_BAD_SIGNATURE) {
    *failure = Complain("--as: \"" + options.signature + "\" cannot serve as an application signature", kUsage);
    return nullptr;
  }
  if (status != B_OK) {
    std::string why = strerror_status(status);
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) why += "; DBUS_SESSION_BUS_ADDRESS is not set";
    *failure = Complain("cannot join the session bus as " + options.signature + ": " + why);
    return nullptr;
  }
  return app;
}

int Reach_Server(bigtime_t deadline) {
  if (ClientApp::Server_Running()) return 0;
  // An installed server may be started by the bus (its bus service file); otherwise say it is not running.
  status_t status = be_roster->Launch(protocol::kServerSignature, Time_Left(deadline));
  if (status == B_TIMED_OUT) return Complain("the server did not start in time");
  if (status != B_OK && status != B_NAME_NOT_FOUND)
    return Complain(std::string("the bus could not start the server: ") + strerror_status(status));
  if (status != B_OK || !ClientApp::Server_Running()) return Complain(Not_Running());
  return 0;
}

int Exchange(const RequestOptions& options, double default_timeout, const BMessage& request, const std::string& token,
             ClientApp::ProgressCallback on_progress, BMessage* reply) {
  const double seconds = options.timeout_seconds > 0 ? options.timeout_seconds : default_timeout;
  const bigtime_t deadline = Deadline_After(seconds);
  int failure = kFailure;
  std::unique_ptr<ClientApp> app = Join(options, &failure);
  if (!app) return failure;
  if (int failure = Reach_Server(deadline)) return failure;
  if (!app->IsPrimary()) {
    // Another client runs under this signature: its replies are addressed to it, so wait for the name.
    if (isatty(STDERR_FILENO)) {
      std::cerr << "cogniflux: another client runs as " << options.signature << "; waiting for its turn" << std::endl;
    }
    status_t status = app->WaitUntilPrimary(Time_Left(deadline));
    if (status == B_TIMED_OUT) return Complain("timed out waiting for another client running as " + options.signature);
    if (status != B_OK)
      return Complain(std::string("cannot take the name ") + options.signature + ": " + strerror_status(status));
  }
  std::string error;
  ClientApp::Outcome outcome = app->Exchange(request, token, deadline, std::move(on_progress), reply, &error);
  if (outcome == ClientApp::Outcome::kReply) return 0;
  if (outcome == ClientApp::Outcome::kNotRunning) return Complain(Not_Running());
  return Complain(error);
}

int Server_Error(const BMessage& reply) { return Complain("the server answered: " + Error_Reply_Text(reply)); }

namespace {

// For a learn that did not converge on raw inputs beyond [-1, 1]: a hint to --scale, since sigmoid units
// saturate on large inputs and their steps then vanish. Empty otherwise.
std::string Scale_Hint(const BMessage& reply, const DataSet& data) {
  if (Error_Reply_Text(reply) != protocol::kErrNotConverged) return "";
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (const std::vector<double>& row : data.input_rows) {
    for (double value : row) {
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }
  if (!(low < -1 || high > 1)) return "";
  return " (the inputs range from " + Format_Number(low) + " to " + Format_Number(high) +
         ": --scale maps them to [0, 1], where the network learns best)";
}

}  // namespace

int Run_Learn(const LearnOptions& options) {
  if (options.layers.size() < 2) return Complain("--layers needs at least two layers, such as 2,4,1", kUsage);
  for (std::int32_t size : options.layers) {
    if (size < 1) return Complain("--layers: every layer needs at least one neuron", kUsage);
  }
  if (options.bias_input && options.layers.front() < 2) {
    return Complain("--layers: with --bias-input the first layer counts the constant input, so it needs at least 2",
                    kUsage);
  }
  if (!Finite(options.learning_rate) || !Finite(options.momentum) || !Finite(options.tolerance)) {
    return Complain("--learning-rate, --momentum and --tolerance must be finite numbers", kUsage);
  }
  if (options.tolerance <= 0)
    return Complain("--tolerance must be above 0: no output is ever within 0 of its target", kUsage);
  if (options.max_passes && *options.max_passes < 1) return Complain("--max-passes must be at least 1", kUsage);

  ReadSpec spec;
  spec.format = options.data_format;
  spec.targets = true;
  spec.inputs = options.layers.front() - (options.bias_input ? 1 : 0);
  spec.outputs = options.layers.back();
  spec.labels = options.classes;
  spec.label_column = options.label_column;
  DataSet data;
  std::string error;
  if (!Read_Data_File(options.file, spec, &data, &error)) {
    if (options.bias_input) error += " (with --bias-input the first layer counts the constant input)";
    return Complain(error);
  }
  std::vector<std::string> mapping;
  if (!Map_Learn_Data(options, &data, &mapping, &error)) return Complain(error);
  DataSet validation;
  if (!options.validation_file.empty()) {
    if (!Read_Data_File(options.validation_file, spec, &validation, &error) ||
        !Map_Validation_Data(mapping, options.validation_file, &validation, &error)) {
      return Complain("--validation: " + error);
    }
  }

  const std::string token = New_Request_Token();
  protocol::LearnRequest fields;
  fields.signature_app = options.request.signature;
  fields.layers = options.layers;
  fields.learning_rate = options.learning_rate;
  fields.momentum_term = options.momentum;
  fields.tolerance = options.tolerance;
  if (options.max_passes) fields.max_passes = *options.max_passes;
  fields.random_seed = options.seed;
  // The think of this network then adds the constant input by itself (client/networks.h).
  if (options.bias_input) fields.annotations.push_back("bias_input=1");
  fields.annotations.insert(fields.annotations.end(), mapping.begin(), mapping.end());
  if (!options.tolerated_failures.empty()) {
    std::int32_t count;
    if (!Resolve_Tolerated_Failures(options.tolerated_failures, static_cast<std::int64_t>(data.size()), &count,
                                    &error)) {
      return Complain(error, kUsage);
    }
    fields.tolerated_failures = count;
  }
  const bool progress =
      options.progress == ProgressMode::kAlways || (options.progress == ProgressMode::kAuto && isatty(STDERR_FILENO));
  if (progress) {
    fields.progress_interval_ms = options.progress_interval_ms;
    fields.progress_error = true;  // the line shows each pass's error
  }
  fields.keep_unconverged = options.keep_unconverged;
  fields.error_function = options.error_function;
  fields.output_function = options.output_function;
  fields.bias = options.bias;
  fields.shuffle = options.shuffle;
  fields.validation_fraction = options.validation_fraction;
  fields.patience = options.patience;
  fields.warm_start = options.warm_start;
  fields.request_token = token;

  BMessage request;
  status_t status = Build_Learn_Request(fields, options.bias_input, data, &request,
                                       options.validation_file.empty() ? nullptr : &validation);
  if (status != B_OK) return Complain(std::string("cannot build the learn request: ") + strerror_status(status));

  ProgressLine line(std::cerr);
  ClientApp::ProgressCallback on_progress;
  if (progress) {
    on_progress = [&line, &options](const BMessage& report) {
      line.Show(report.FindInt32(protocol::kProgressPass), report.FindInt32(protocol::kProgressLearned),
                report.FindInt32(protocol::kProgressPatterns), report.FindDouble(protocol::kProgressSeconds),
                Progress_Extras(report, options.max_passes));
    };
  }
  BMessage reply;
  int result = Exchange(options.request, 0, request, token, on_progress, &reply);
  line.Clear();
  if (result != 0) return result;
  if (reply.what == protocol::kErrorReply) {
    return Complain("the server answered: " + Learn_Error_Text(reply, std::int64_t(data.size())) +
                    (options.scale ? std::string() : Scale_Hint(reply, data)));
  }
  LearnOutcome outcome;
  if (reply.what != protocol::kLearnReply || !Read_Learn_Reply(reply, &outcome, &error)) {
    return Complain(error.empty() ? "the server sent an unexpected reply" : error);
  }
  std::cout << Format_Learn_Outcome(outcome) << std::flush;
  return 0;
}

namespace {

// How many times a think looks up its network's annotations and thinks, when each time another network
// answered than the one the list named (learns, imports or removes of the client landing in between).
constexpr int kThinkAttempts = 3;

// The mapping of the network whose annotations `options` holds, into *mapping. Returns 0, or the exit
// status after complaining (annotations that do not read, --probabilities for a network without classes).
int Settle_Mapping(const ThinkOptions& options, ThinkMapping* mapping) {
  std::string error;
  *mapping = ThinkMapping();
  if (!Read_Think_Mapping(options.annotations, mapping, &error)) return Complain(error);
  if (options.probabilities && mapping->classes.empty()) {
    return Complain("--probabilities: the network has no classes (it was not trained with --classes)");
  }
  return 0;
}

// One think of `read` (the rows as read) with `mapping`, the network's whose annotations `options` holds.
// Returns 0 with *think and *given (the rows as read, when the mapping changes them) set, or the exit status
// after complaining; *answered gets the store's name of the network that answered ("" when not named).
int Think_Once(const ThinkOptions& options, const ThinkMapping& mapping, const DataSet& read, ThinkResult* think,
               DataSet* given, std::string* answered) {
  std::string error;
  DataSet data = read;
  *given = mapping.inputs.empty() ? DataSet() : data;
  if (!Map_Think_Inputs(mapping, &data, &error)) return Complain(error);

  const std::string token = New_Request_Token();
  protocol::ThinkRequest fields;
  fields.signature_app = options.request.signature;
  if (options.generation) fields.generation = *options.generation;
  fields.request_token = token;
  fields.packed = true;     // one item per scheme: a smaller reply, read without a look-up per double
  fields.with_file = true;  // which network answered, to match it with the one whose annotations we hold
  BMessage request;
  status_t status = Build_Think_Request(fields, options.bias_input, data, &request);
  if (status != B_OK) return Complain(std::string("cannot build the think request: ") + strerror_status(status));

  BMessage reply;
  int result = Exchange(options.request, kDefaultThinkTimeout, request, token, nullptr, &reply);
  if (result != 0) return result;
  if (reply.what == protocol::kErrorReply) return Server_Error(reply);
  if (reply.what != protocol::kThinkReply || !Read_Think_Reply(reply, think, &error)) {
    return Complain(error.empty() ? "the server sent an unexpected reply" : error);
  }
  const char* file = nullptr;
  *answered = reply.FindString(protocol::kFile, &file) == B_OK ? file : "";
  const int sent = data.inputs + (options.bias_input ? 1 : 0);
  if (options.bias_input && think->inputs != sent) {
    return Complain("the network takes " + std::to_string(think->inputs) +
                    " inputs, but with --bias-input each row gives " + std::to_string(data.inputs) +
                    " and the constant input: the bias input would not reach the last input");
  }
  return 0;
}

}  // namespace

int Run_Think(const ThinkOptions& options) {
  if (options.inputs < 0) return Complain("--inputs must be at least 1", kUsage);
  ReadSpec spec;
  spec.format = options.data_format;
  spec.targets = false;
  spec.inputs = options.inputs;
  spec.labels = !options.label_column.empty() || options.keep_label;
  spec.label_column = options.label_column;
  DataSet data;
  std::string error;
  ThinkMapping mapping;
  if (int failure = Settle_Mapping(options, &mapping)) return failure;
  if (!Read_Data_File(options.file, spec, &data, &error)) {
    // The labelled file the network was trained on is the likely input.
    if (!mapping.classes.empty() && spec.inputs == 0 && !spec.labels) {
      error += " (--label-column or --inputs leaves out a column of class labels)";
    }
    return Complain(error);
  }

  // The annotations came from a list made before the think: when another network answered than the one
  // listed, its outputs would be mapped with another network's classes or scales, so the think looks the
  // annotations up again and thinks again.
  ThinkOptions current = options;
  ThinkResult think;
  DataSet given;
  for (int attempt = 1;; ++attempt) {
    std::string answered;
    if (int failure = Think_Once(current, mapping, data, &think, &given, &answered)) return failure;
    if (answered.empty() || answered == current.listed_file) break;
    if (attempt == kThinkAttempts) {
      return Complain("the network of generation " + std::to_string(options.generation.value_or(0)) +
                      " changed between the look-up of its annotations and the think, " +
                      std::to_string(kThinkAttempts) +
                      " times over (learns, imports or removes of this client landed); nothing was printed");
    }
    if (int failure = Settle_Bias_Input(&current)) return failure;
    if (int failure = Settle_Mapping(current, &mapping)) return failure;
  }
  const int sent = data.inputs + (current.bias_input ? 1 : 0);
  if (think.inputs < sent) {
    std::cerr << "cogniflux: note: the network takes " << think.inputs << " inputs; only the first " << think.inputs
              << " of each row's " << sent << " were used" << std::endl;
  }
  std::string table;
  if (!Format_Mapped_Think(mapping, given, think, options.format, current.bias_input ? data.inputs : -1,
                           options.probabilities, &table, &error)) {
    return Complain(error);
  }
  if (options.keep_label) table = With_Labels(table, data.labels, options.format);
  std::cout << table << std::flush;
  return 0;
}

int Run_Evaluate(const ThinkOptions& options) {
  ThinkMapping mapping;
  std::string error;
  if (!Read_Think_Mapping(options.annotations, &mapping, &error)) return Complain(error);
  const std::int32_t generation = options.generation.value_or(0);
  if (options.listed_layers.size() < 2) {
    return Complain("the server lists no network of generation " + std::to_string(generation) + " to evaluate");
  }
  const int bias = options.bias_input ? 1 : 0;
  ReadSpec spec;
  spec.format = options.data_format;
  spec.targets = true;
  spec.inputs = options.listed_layers.front() - bias;
  spec.outputs = options.listed_layers.back();
  spec.labels = !mapping.classes.empty();
  spec.label_column = options.label_column;
  if (spec.inputs < 1) return Complain("the network's input layer holds only the constant input");
  DataSet data;
  if (!Read_Data_File(options.file, spec, &data, &error)) return Complain(error);
  if (!mapping.classes.empty()) {
    for (std::size_t r = 0; r < data.size(); ++r) {
      if (std::find(mapping.classes.begin(), mapping.classes.end(), data.labels[r]) == mapping.classes.end()) {
        return Complain(options.file + ":" + std::to_string(data.row_lines[r]) + ": the label \"" + data.labels[r] +
                        "\" is none of the network's classes (" + Encode_Class_Names(mapping.classes) + ")");
      }
    }
    Set_One_Hot_Targets(mapping.classes, &data);
  } else if (!mapping.targets.empty()) {
    Scale_Rows(mapping.targets, &data.target_rows);
  }
  if (!Map_Think_Inputs(mapping, &data, &error)) return Complain(error);

  const std::string token = New_Request_Token();
  protocol::EvaluateRequest fields;
  fields.signature_app = options.request.signature;
  if (options.generation) fields.generation = *options.generation;
  fields.request_token = token;
  fields.with_file = true;
  for (std::size_t r = 0; r < data.size(); ++r) {
    fields.inputs.insert(fields.inputs.end(), data.input_rows[r].begin(), data.input_rows[r].begin() + spec.inputs);
    if (bias != 0) fields.inputs.push_back(kBiasInput);
    fields.outputs.insert(fields.outputs.end(), data.target_rows[r].begin(), data.target_rows[r].begin() + spec.outputs);
  }
  BMessage request;
  status_t status = protocol::Write_Evaluate_Request(fields, spec.inputs + bias, spec.outputs, &request);
  if (status != B_OK) return Complain(std::string("cannot build the evaluate request: ") + strerror_status(status));
  BMessage reply;
  if (int failure = Exchange(options.request, kDefaultThinkTimeout, request, token, nullptr, &reply)) return failure;
  if (reply.what == protocol::kErrorReply) return Server_Error(reply);
  EvaluationFigures figures;
  if (reply.what != protocol::kEvaluateReply || !Read_Evaluate_Reply(reply, &figures, &error)) {
    return Complain(error.empty() ? "the server sent an unexpected reply" : error);
  }
  const char* file = nullptr;
  if (reply.FindString(protocol::kFile, &file) == B_OK && !options.listed_file.empty() && options.listed_file != file) {
    return Complain("the network of generation " + std::to_string(generation) +
                    " changed between the look-up of its annotations and the evaluation; nothing was printed");
  }
  std::cout << Format_Evaluation(figures, mapping.classes) << std::flush;
  return 0;
}

int Run_Quit(const RequestOptions& options) {
  const double seconds = options.timeout_seconds > 0 ? options.timeout_seconds : kDefaultQuitTimeout;
  const bigtime_t deadline = Deadline_After(seconds);
  int failure = kFailure;
  std::unique_ptr<ClientApp> app = Join(options, &failure);
  if (!app) return failure;
  if (!ClientApp::Server_Running()) return Complain(Not_Running());
  BMessenger server(protocol::kServerSignature);
  status_t status = server.SendMessage(B_QUIT_REQUESTED);
  if (status != B_OK) return Complain(std::string("cannot send the quit request: ") + strerror_status(status));
  // The server's name leaves the bus when it has quit.
  while (ClientApp::Server_Running()) {
    if (Time_Left(deadline) == 0) return Complain("the server still runs after the quit request (--timeout)");
    snooze(20'000);
  }
  return 0;
}

}  // namespace client
