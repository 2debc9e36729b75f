// The learn, think and quit subcommands of `cogniflux`, as functions of their parsed options.
//
// Each returns the process's exit status: 0 on success (a learn reply for learn, a think reply for think,
// a server that has quit for quit), 1 on every failure, with one line on
// standard error that says what failed ("cogniflux: ..."); the server's error text is printed as it came.
// Results go to standard output. They run on the main thread and talk to the server's typed interface
// (client/typed_server.h); quit alone sends the envelope's quit request, which has no typed counterpart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/data_reader.h"
#include "client/network_choice.h"
#include "client/think_table.h"

namespace client {

inline constexpr const char* kDefaultSignature = "application/x-vnd.cogniflux-cli";

// Options every request subcommand takes.
struct RequestOptions {
  std::string signature = kDefaultSignature;
  double timeout_seconds = 0;  // 0: no limit
};

enum class ProgressMode { kAuto, kAlways, kNever };

struct LearnOptions {
  RequestOptions request;
  std::vector<std::int32_t> layers;
  // The defaults are those of the Python estimators (python/cogniflux/sklearn.py).
  double learning_rate = 0.1;
  double momentum = 0.5;
  double tolerance = 0.4;
  std::optional<std::int32_t> max_passes;
  std::optional<std::int32_t> seed;
  std::string tolerated_failures;  // "N" or "P%"; empty when not given
  bool bias_input = false;
  bool classes = false;      // the label column holds class names (client/labels.h)
  std::string label_column;  // which column: a number or a header name; empty: the last
  bool scale = false;        // scale inputs and targets to [0, 1] (client/scaling.h)
  bool keep_unconverged = false;  // store the network reached at the bound ("Stopped at the bound")
  // The learn's training fields (docs/protocol.md), sent only when given.
  std::optional<std::string> error_function;   // "squared" or "cross_entropy"
  std::optional<std::string> output_function;  // "sigmoid" or "softmax"
  bool bias = false;
  bool shuffle = false;
  std::optional<double> validation_fraction;
  std::optional<std::int32_t> patience;
  std::optional<std::int32_t> warm_start;  // the generation to start from: 0 the newest, -1 to -4 older ones
  std::string warm_start_name;  // or the network of this name (--warm-start-name); empty: none
  std::string validation_file;  // validation patterns of one's own, of the training data's format; empty: none
  DataFormat data_format = DataFormat::kAuto;
  ProgressMode progress = ProgressMode::kAuto;
  std::int32_t progress_interval_ms = 200;
  std::string file;
};

struct ThinkOptions {
  RequestOptions request;
  NetworkChoice network;  // -g, --id or --name
  TableFormat format = TableFormat::kTsv;
  DataFormat data_format = DataFormat::kAuto;
  int inputs = 0;  // 0: every column
  bool bias_input = false;
  std::string label_column;  // a column to skip: a number or a header name
  bool probabilities = false;  // with the class also the outputs
  bool keep_label = false;     // print the label column (--label-column, else the last) after each row
  // The annotations of the network asked for, as the list gave them (Settle_Bias_Input): they say how to
  // map the inputs and outputs (client/data_mapping.h).
  std::map<std::string, std::string> annotations;
  // The store's name of that network in the list ("" when the list had none): the think asks the server to
  // name the network that answers, and looks again when another one did.
  std::string listed_file;
  std::vector<std::int32_t> listed_layers;  // that network's layers, as the list gave them
  std::optional<bool> asked_bias;  // --bias-input (true) or --no-bias-input (false), when given
  bool ignore_columns = false;     // --ignore-columns: a header's other input columns are used as they are
  std::string file;
};

int Run_Learn(const LearnOptions& options);
int Run_Think(const ThinkOptions& options);
// `cogniflux evaluate`: the labelled rows of options.file (inputs, then targets or a class label, mapped as
// the network's annotations say, as learn mapped them) sent in an evaluate request; prints the server's
// figures. Takes the think's options (the network's annotations and layers settled by Settle_Bias_Input).
int Run_Evaluate(const ThinkOptions& options);
// The labelled rows of options.file as evaluate sends them: inputs, then targets or a class label, mapped as the
// network's annotations say (as learn mapped them), each vector after the other; *classes the network's class
// names (empty when it has none). 0, or the exit status after a complaint naming `purpose` ("evaluate").
int Read_Labelled_Vectors(const ThinkOptions& options, const char* purpose, std::vector<double>* inputs,
                          std::vector<double>* outputs, std::vector<std::string>* classes);
int Run_Quit(const RequestOptions& options);

}  // namespace client
