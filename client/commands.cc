#include "client/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <span>

#include "client/command_support.h"
#include "client/data_mapping.h"
#include "client/labels.h"
#include "client/learn_job.h"
#include "client/number_format.h"
#include "client/networks.h"
#include "client/progress_line.h"
#include "client/replies.h"
#include "client/requests.h"
#include "client/tolerated_failures.h"
#include "client/typed_server.h"
#include "platform/direct_line.h"
#include "platform/errors.h"
#include "platform/messenger.h"
#include "platform/os.h"
#include "platform/roster.h"
#include "protocol/cogniflux1_interface.h"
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

bigtime_t Deadline_After(double seconds) {
  if (seconds <= 0) return B_INFINITE_TIMEOUT;
  return system_time() + static_cast<bigtime_t>(seconds * 1e6);
}

bigtime_t Time_Left(bigtime_t deadline) {
  if (deadline == B_INFINITE_TIMEOUT) return B_INFINITE_TIMEOUT;
  return std::max<bigtime_t>(0, deadline - system_time());
}

int Server_Error(const BMessage& reply) { return Complain("the server answered: " + Error_Reply_Text(reply)); }

namespace {

// For a learn that did not converge on raw inputs beyond [-1, 1]: a hint to --scale, since sigmoid units
// saturate on large inputs and their steps then vanish. Empty otherwise.
std::string Scale_Hint(const std::string& text, const DataSet& data) {
  if (text != protocol::kErrNotConverged) return "";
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
  std::vector<std::string> columns;
  Add_Column_Annotations(data, &columns);
  if (!Map_Learn_Data(options, &data, &mapping, &error)) return Complain(error);
  mapping.insert(mapping.end(), columns.begin(), columns.end());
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
  if (!options.warm_start_name.empty()) fields.warm_start_name = options.warm_start_name;
  fields.request_token = token;

  std::vector<BBusValue> arguments;
  status_t status = Build_Learn_Arguments(fields, options.bias_input, data, &arguments,
                                          options.validation_file.empty() ? nullptr : &validation);
  if (status != B_OK) return Complain(std::string("cannot build the learn request: ") + strerror_status(status));

  const bigtime_t deadline = Deadline_After(options.request.timeout_seconds);
  int failure = kFailure;
  std::unique_ptr<TypedServer> server = TypedServer::Reached(options.request, deadline, &failure);
  if (!server) return failure;
  ProgressLine line(std::cerr);
  std::function<void(const JobProgress&)> on_progress;
  if (progress) {
    // The job's properties change at most every 50 ms; the line is drawn at most every --progress-interval.
    on_progress = [&line, &options, drawn = bigtime_t(-1)](const JobProgress& report) mutable {
      const bigtime_t now = system_time();
      if (drawn >= 0 && now - drawn < bigtime_t(options.progress_interval_ms) * 1000) return;
      drawn = now;
      line.Show(report.pass, report.learned, report.patterns, report.seconds,
                Progress_Extras(report.pass, report.error, options.max_passes));
    };
  }
  BBusValue result;
  int followed = Follow_Learn(*server, arguments, deadline, on_progress, &result);
  line.Clear();
  if (followed != 0) return followed;
  std::string state;
  result.FindString("state", &state);
  if (state != protocol::kLearnFinished) {
    std::string text = "(a learn's end without a text)";
    result.FindString("message", &text);
    std::optional<std::int32_t> passes;
    std::optional<std::int32_t> unlearned;
    uint32 count = 0;
    if (result.FindUInt32("passes", &count) == B_OK) passes = std::int32_t(count);
    if (result.FindUInt32("unlearned", &count) == B_OK) unlearned = std::int32_t(count);
    return Complain("the server answered: " + Learn_Error_Text(text, passes, unlearned, std::int64_t(data.size())) +
                    (options.scale ? std::string() : Scale_Hint(text, data)));
  }
  LearnOutcome outcome;
  if (!Read_Learn_Result(result, &outcome, &error)) return Complain(error);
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

// A think of more rows than this goes on a direct line (OpenLine), one of fewer rows by Think: the line
// costs a call and a socket of its own, and pays for them once the rows are many.
constexpr std::size_t kLineThinkRows = 8;

// The store's name of the network `network` names now ("" when there is none, or it cannot be asked).
std::string Stored_File(TypedServer& server, const NetworkChoice& network, bigtime_t deadline) {
  BBusAnswer answer;
  std::string why;
  std::string file;
  if (server.Ask(Member_For("DescribeNetwork", network).c_str(),
                 {BBusValue::String(server.Application()), Network_Argument(network)}, deadline, &answer,
                 &why) == B_OK &&
      !answer.IsError() && answer.values.size() == 1) {
    answer.values[0].FindString("file", &file);
  }
  return file;
}

// The think of `data` on a direct line: the line's descriptor from OpenLine, the envelope's think request
// framed on it (platform/direct_line.h), its reply naming the network that answered. Returns 0 with *done
// true, *think and *answered set; 0 with *done false when the server hands out no line or the line ends
// before the reply (the think then goes by Think); or the exit status after complaining.
int Think_On_Line(TypedServer& server, const ThinkOptions& options, const DataSet& data, bigtime_t deadline,
                  ThinkResult* think, std::string* answered, bool* done) {
  *done = false;
  BBusAnswer answer;
  std::string why;
  status_t status = server.Ask("OpenLine", {BBusValue::String(server.Application())}, deadline, &answer, &why);
  if (status != B_OK) return Complain(Unanswered_Text(status, why));
  if (answer.IsError() || answer.values.size() != 1 || answer.values[0].Descriptor() < 0) return 0;
  const int fd = fcntl(answer.values[0].Descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return 0;
  auto line = std::make_shared<BDirectLine>(fd);  // a received message keeps its line
  const std::string token = New_Request_Token();
  protocol::ThinkRequest fields;
  fields.signature_app = server.Application();
  // A line's think names its network as the envelope's think does: by generation, id or name.
  if (options.network.generation) fields.generation = *options.network.generation;
  if (!options.network.id.empty()) fields.network_id = options.network.id;
  if (!options.network.name.empty()) fields.network_name = options.network.name;
  fields.request_token = token;
  fields.packed = true;     // one item per scheme: a smaller reply, read without a look-up per double
  fields.with_file = true;  // which network answered, to match it with the one whose annotations we hold
  BMessage request;
  status = Build_Think_Request(fields, options.bias_input, data, &request);
  if (status != B_OK) return Complain(std::string("cannot build the think request: ") + strerror_status(status));
  status = line->Send(request, Time_Left(deadline));
  if (status == B_TIMED_OUT) return Complain("no reply from the server in time (--timeout)");
  if (status != B_OK) return 0;
  BMessage reply;
  for (;;) {
    status = line->Receive(&reply, Time_Left(deadline), &why, Time_Left(deadline));
    if (status == B_TIMED_OUT) return Complain("no reply from the server in time (--timeout)");
    if (status == B_CANCELED) return 0;
    if (status != B_OK) return Complain("the direct line's reply does not read: " + why);
    const char* replied = nullptr;
    if (reply.FindString(protocol::kRequestToken, &replied) == B_OK && token == replied) break;
  }
  std::string error;
  if (reply.what == protocol::kErrorReply) return Server_Error(reply);
  if (reply.what != protocol::kThinkReply || !Read_Think_Reply(reply, think, &error)) {
    return Complain(error.empty() ? "the server sent an unexpected reply" : error);
  }
  const char* file = nullptr;
  *answered = reply.FindString(protocol::kFile, &file) == B_OK ? file : "";
  *done = true;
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

  const int sent = data.inputs + (options.bias_input ? 1 : 0);
  // A network that takes fewer inputs than a row gives uses the first of them (the note follows the table).
  const int width = !options.listed_layers.empty() && options.listed_layers.front() > 0
                        ? std::min(sent, int(options.listed_layers.front()))
                        : sent;
  const double seconds = options.request.timeout_seconds > 0 ? options.request.timeout_seconds : kDefaultThinkTimeout;
  const bigtime_t deadline = Deadline_After(seconds);
  int failure = kFailure;
  std::unique_ptr<TypedServer> server = TypedServer::Reached(options.request, deadline, &failure);
  if (!server) return failure;
  bool done = false;
  if (data.size() > kLineThinkRows) {
    if (int failure = Think_On_Line(*server, options, data, deadline, think, answered, &done)) return failure;
  }
  if (!done) {
    std::vector<double> flat;
    flat.reserve(data.size() * size_t(width));
    for (const std::vector<double>& row : data.input_rows) {
      std::vector<double> given_row = row;
      if (options.bias_input) given_row.push_back(kBiasInput);
      flat.insert(flat.end(), given_row.begin(), given_row.begin() + std::min<size_t>(given_row.size(), size_t(width)));
    }
    std::vector<BBusValue> results;
    if (int failure = server->Call(Member_For("Think", options.network).c_str(),
                                   {BBusValue::String(server->Application()), Network_Argument(options.network),
                                    BBusValue::Doubles(flat)},
                                   deadline, &results, std::string(), TypedServer::Awaited::kReply)) {
      return failure;
    }
    const std::span<const double> outputs = results.size() == 1 ? results[0].DoubleItems() : std::span<const double>();
    if (results.size() != 1 || results[0].Signature() != "ad" || (data.size() > 0 && outputs.size() % data.size() != 0)) {
      return Complain("the server sent an unexpected reply");
    }
    think->schemes = std::int32_t(data.size());
    think->inputs = width;
    think->outputs = data.size() == 0 ? 0 : std::int32_t(outputs.size() / data.size());
    think->applied = std::move(flat);
    think->results.assign(outputs.begin(), outputs.end());
    // Think does not name the network that answered: its generation's description, asked right after, does.
    *answered = Stored_File(*server, options.network, deadline);
  }
  if (options.bias_input && think->inputs != sent) {
    return Complain("the network takes " + std::to_string(think->inputs) +
                    " inputs, but with --bias-input each row gives " + std::to_string(data.inputs) +
                    " and the constant input: the bias input would not reach the last input");
  }
  return 0;
}

}  // namespace

namespace {

// Refuses data whose header names other input columns than the network's, unless --ignore-columns; warns of
// inputs far outside the training range. 0, or the exit status after complaining.
int Check_Columns(const ThinkOptions& options, const DataSet& data) {
  std::string error;
  if (!options.ignore_columns && !Check_Input_Columns(options.annotations, data, &error)) return Complain(error);
  for (const std::string& warning : Input_Range_Warnings(options.annotations, data)) {
    std::cerr << "cogniflux: warning: " << warning << std::endl;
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
  if (int failure = Check_Columns(options, data)) return failure;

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
      return Complain("the network of " + Choice_Text(options.network) +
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

int Read_Labelled_Vectors(const ThinkOptions& options, const char* purpose, std::vector<double>* inputs,
                          std::vector<double>* outputs, std::vector<std::string>* classes) {
  ThinkMapping mapping;
  std::string error;
  if (!Read_Think_Mapping(options.annotations, &mapping, &error)) return Complain(error);
  if (options.listed_layers.size() < 2) {
    return Complain("the server lists no network of " + Choice_Text(options.network) + " to " + purpose);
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
  if (int failure = Check_Columns(options, data)) return failure;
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

  for (std::size_t r = 0; r < data.size(); ++r) {
    inputs->insert(inputs->end(), data.input_rows[r].begin(), data.input_rows[r].begin() + spec.inputs);
    if (bias != 0) inputs->push_back(kBiasInput);
    outputs->insert(outputs->end(), data.target_rows[r].begin(), data.target_rows[r].begin() + spec.outputs);
  }
  *classes = mapping.classes;
  return 0;
}

int Run_Evaluate(const ThinkOptions& options) {
  std::vector<double> inputs;
  std::vector<double> outputs;
  std::vector<std::string> classes;
  if (int failure = Read_Labelled_Vectors(options, "evaluate", &inputs, &outputs, &classes)) return failure;
  std::string error;
  const double seconds = options.request.timeout_seconds > 0 ? options.request.timeout_seconds : kDefaultThinkTimeout;
  const bigtime_t deadline = Deadline_After(seconds);
  int failure = kFailure;
  std::unique_ptr<TypedServer> server = TypedServer::Reached(options.request, deadline, &failure);
  if (!server) return failure;
  std::vector<BBusValue> results;
  if (int failure = server->Call(Member_For("Evaluate", options.network).c_str(),
                                 {BBusValue::String(server->Application()), Network_Argument(options.network),
                                  BBusValue::Doubles(std::move(inputs)), BBusValue::Doubles(std::move(outputs))},
                                 deadline, &results, std::string(), TypedServer::Awaited::kReply)) {
    return failure;
  }
  EvaluationFigures figures;
  if (results.size() != 1 || !Read_Evaluate_Result(results[0], &figures, &error)) {
    return Complain(error.empty() ? "the server sent an unexpected reply" : error);
  }
  // Evaluate does not name the network that answered: its generation's description, asked right after, does.
  const std::string file = Stored_File(*server, options.network, deadline);
  if (!file.empty() && !options.listed_file.empty() && options.listed_file != file) {
    return Complain("the network of " + Choice_Text(options.network) +
                    " changed between the look-up of its annotations and the evaluation; nothing was printed");
  }
  std::cout << Format_Evaluation(figures, classes) << std::flush;
  return 0;
}

int Run_Quit(const RequestOptions& options) {
  const double seconds = options.timeout_seconds > 0 ? options.timeout_seconds : kDefaultQuitTimeout;
  const bigtime_t deadline = Deadline_After(seconds);
  int failure = kFailure;
  std::unique_ptr<TypedServer> server = TypedServer::Open(options, &failure);
  if (!server) return failure;
  if (!server->Started(deadline)) return Complain(Not_Running());
  // The typed interface has no quit: the envelope's quit request asks for it.
  BMessenger envelope(protocol::kServerSignature);
  status_t status = envelope.SendMessage(B_QUIT_REQUESTED);
  if (status != B_OK) return Complain(std::string("cannot send the quit request: ") + strerror_status(status));
  // The server's names leave the bus when it has quit.
  while (server->Running()) {
    if (Time_Left(deadline) == 0) return Complain("the server still runs after the quit request (--timeout)");
    snooze(20'000);
  }
  return 0;
}

}  // namespace client
