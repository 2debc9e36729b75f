// cogniflux: the command-line client of the Cogniflux server.
//
//   cogniflux learn --layers 2,4,1 [--learning-rate 0.1] [--momentum 0.5] [--tolerance 0.4] [--error-function F]
//                   [--output-function F] [--bias] [--shuffle] [--validation-fraction F | --validation FILE]
//                   [--patience N] [--warm-start G] FILE
//   cogniflux think [--generation G] [--format tsv|csv] FILE|-
//   cogniflux evaluate [--generation G] [--label-column NAME|N] FILE|-
//   cogniflux verify [-g G] [--label-column NAME|N] DATA|-
//   cogniflux show [NETWORKFILE | -g G] [--svg FILE] [--dot FILE]
//   cogniflux curve [-g G] -o FILE
//   cogniflux list [--json] [--all [--prefix P]]
//   cogniflux tag NAME [-g G | --id ID]
//   cogniflux untag NAME
//   cogniflux pin|unpin [-g G | --id ID | --name N]
//   cogniflux keep COUNT
//   cogniflux prune [--prefix P] [--older-than DURATION] [--dry-run] [--include-named]
//   cogniflux info [-g G]
//   cogniflux export [-g G] [-o FILE|-]
//   cogniflux import FILE|-
//   cogniflux remove -g G | --id ID | --name N
//   cogniflux cancel [--token T]
//   cogniflux status [--json]
//   cogniflux wait [--timeout S]
//   cogniflux quit
//   cogniflux --version
//
// Exit status: 0 on success, 1 on a failure (the server's error reply, a bad data file, no server, a
// timeout), 2 on a usage error.
#include <CLI/CLI.hpp>
#include <charconv>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/commands.h"
#include "client/control.h"
#include "client/metrics.h"
#include "client/names.h"
#include "client/networks.h"
#include "client/server_wait.h"
#include "client/verify.h"
#include "client/pictures.h"
#include "protocol/network_requests.h"

namespace {

// Exit status for a command line refused here, whether by Check_Command, by the parser or by the
// checks main makes after parsing. A command that gets as far as its Run_ function returns that
// function's status instead.
constexpr int kUsage = 2;

// Binds --as and --timeout to `options`, which has to outlive the parse because the parser keeps
// references to its fields. `default_timeout` is help text and sets nothing: leaving --timeout out
// keeps the field as the struct initialised it, so a change of a command's real default must be
// repeated in the string passed here.
void Add_Request_Options(CLI::App* command, client::RequestOptions* options, const std::string& default_timeout) {
  command
      ->add_option("--as", options->signature,
                   "register under this application signature: the store keeps networks per signature")
      ->capture_default_str()
      ->type_name("SIGNATURE");
  // PositiveNumber refuses 0 and negative values, so "no limit" cannot be written as a number with
  // this option. The metrics command has a --timeout of its own, where 0 is allowed.
  command
      ->add_option("--timeout", options->timeout_seconds, "give up after this many seconds (" + default_timeout + ")")
      ->check(CLI::PositiveNumber)
      ->type_name("SECONDS");
}

// An option whose value is one of a few words, each standing for a value of T.
template <typename T>
CLI::Option* Add_Choice(CLI::App* command, const std::string& name, T* target, std::map<std::string, T> choices,
                       const std::string& help) {
  // The words come from the map's keys, so help and error messages show them in the map's sorted
  // order, not in the order the caller wrote them.
  std::vector<std::string> words;
  for (const auto& choice : choices) words.push_back(choice.first);
  // The transform runs before the callback and replaces the typed word by the listed spelling:
  // "CSV" becomes "csv", and choices.at then finds it. A word outside the list is refused there,
  // so at() does not throw. The lambda copies `choices`, since it runs during the parse, long
  // after this function has returned; `target` is kept as a pointer and must still be alive then.
  return command
      ->add_option_function<std::string>(
          name, [target, choices](const std::string& word) { *target = choices.at(word); }, help)
      ->transform(CLI::IsMember(words, CLI::ignore_case))
      ->type_name("WORD");
}

// The -g option of the commands that name a stored network: 0 for the newest, -1 to -4 for older ones. T is
// std::int32_t, or an optional of it where leaving the option out means something else.
// A word that is no whole number is named as such, not as out of range.
template <typename T>
CLI::Option* Add_Generation(CLI::App* command, T* generation,
                            const std::string& help = "0 for the newest network, -1 to -4 (or further, see keep) for older ones",
                            const std::string& names = "-g,--generation") {
  // The validator sees the raw text before it is converted to T, so one check serves both a plain
  // integer and an optional. An empty string returned means the text is accepted; anything else is
  // the error message.
  const CLI::Validator generations(
      [](std::string& text) -> std::string {
        std::int32_t value = 0;
        const char* end = text.data() + text.size();
        // from_chars skips no blanks, takes no leading '+' and stops at the first character that
        // does not fit. Hence the comparison of `stop` with `end`: "-2x" yields -2 without a
        // failure, but stops at the x and is refused.
        const auto [stop, failure] = std::from_chars(text.data(), end, value);
        if (failure == std::errc() && stop == end && value >= protocol::kOldestGeneration && value <= 0) return "";
        // Chooses the wording of the refusal. "5" and "-200" are whole numbers outside the range
        // and are shown bare; so is a number too large for 32 bits, which from_chars reports as
        // out of range. "two", "-2x" and an empty text are shown in quotes.
        const bool whole = failure == std::errc::result_out_of_range || (failure == std::errc() && stop == end);
        return (whole ? text : "'" + text + "'") + " is not a generation: 0 is the newest network, -1 to -99 the older ones (-4 the oldest of the five "
                                                                   "kept by default)";
      },
      "INT in [-99 - 0]");
  // The option is returned so that the caller can add exclusions or another type name to it. With
  // an optional as T, leaving the option out leaves the optional empty, which is how "not given"
  // stays distinct from an explicit 0.
  return command->add_option(names, *generation, help)->check(generations);
}

// -g, --id and --name of the commands that name a stored network: at most one of them, the newest without any.
// Each excludes `other` too when it is given (show's NETWORKFILE).
void Add_Network(CLI::App* command, client::NetworkChoice* network,
                 const std::string& help = "0 for the newest network, -1 to -4 (or further, see keep) for older ones",
                 CLI::Option* other = nullptr) {
  // The three options write to separate fields of one NetworkChoice. Nothing here demands that one
  // of them be given; show and remove, which cannot do without a choice, test for that in main
  // after the parse.
  CLI::Option* generation = Add_Generation(command, &network->generation, help);
  CLI::Option* id = command->add_option("--id", network->id, "the stored network of this id, as list shows it")
                        ->type_name("ID");
  CLI::Option* name =
      command->add_option("--name", network->name, "the stored network of this name (given by tag)")->type_name("NAME");
  // An exclusion works in both directions, so the three calls cover the three pairs: generation
  // with id, generation with name, and id with name. excludes returns the option it was called on,
  // so the second call in this chain still belongs to `generation`.
  generation->excludes(id)->excludes(name);
  id->excludes(name);
  if (other != nullptr) other->excludes(generation)->excludes(id)->excludes(name);
}

// Gives learn, think, evaluate and verify the same words for the formats that Read_Data_File
// distinguishes. A new DataFormat value needs an entry in this map and a mention in the help text
// before a user can choose it.
void Add_Data_Format(CLI::App* command, client::DataFormat* format) {
  Add_Choice<client::DataFormat>(
      command, "--data-format", format,
      {{"auto", client::DataFormat::kAuto},
       {"fann", client::DataFormat::kFann},
       {"csv", client::DataFormat::kCsv},
       {"table", client::DataFormat::kTable}},
      "format of the data file: fann, csv, table (values separated by spaces or tabs), or auto (the default: by "
      "the extension .csv .tsv or .data .train .test .fann, else by the content)");
}

// The parser would call a mistyped command an unexpected argument: name it, and the commands there are.
int Check_Command(const CLI::App& app, int argc, char** argv) {
  // Without arguments `first` is empty, the same as for an empty first argument; the tests of argc
  // below tell the two apart.
  const std::string first = argc > 1 ? argv[1] : "";
  // Leaves the decision to the parser, so that "cogniflux --version" and "cogniflux --help" work
  // without a command. The test for an empty string comes first because front() needs at least one
  // character.
  if (argc > 1 && (first.empty() || first.front() == '-')) return 0;  // an option of the client's own first
  std::string commands;
  // An empty filter function selects the commands that were added, in the order of their adding.
  // Calling get_subcommands without an argument would give the commands already parsed, and before
  // the parse there are none.
  for (const CLI::App* command : app.get_subcommands(std::function<bool(const CLI::App*)>())) {
    // The comparison is exact, capitals included: "learn" passes and "Learn" is reported as
    // unknown. The names collected so far are dropped on a match, as they serve the two messages
    // below.
    if (command->get_name() == first) return 0;
    commands += (commands.empty() ? "" : ", ") + command->get_name();
  }
  if (argc > 1) {
    std::cerr << "cogniflux: unknown command '" << first << "'; the commands are " << commands << std::endl;
  } else {
    std::cerr << "cogniflux: a command is needed: " << commands << " (--help tells more)" << std::endl;
  }
  // Both messages lead here: a word that names no command, and a command line with nothing on it.
  return kUsage;
}

}  // namespace

// Declares one options struct per command and binds the parser to its fields, parses, and then
// hands the filled struct to the Run_ function of the command that was named. The structs are
// locals of main because the parser holds references to them until the parse is over. Rules that
// an option cannot express by itself, such as "one of these two is needed", are checked between
// the parse and the Run_ call and end with kUsage.
int main(int argc, char** argv) {
  CLI::App app{"cogniflux: train and run backpropagation networks on the Cogniflux server", "cogniflux"};
  // Asks for exactly one command. The chain of parsed() tests at the end relies on it: one of them
  // is true after a successful parse, so their order matters only where two tests look at the same
  // command.
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "print the help of every subcommand");
  app.set_version_flag("--version", std::string("cogniflux ") + COGNIFLUX_VERSION, "print the version and exit");
  // Every message of the parser starts as the client's own do.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    // app.exit uses this text when it prints a parse error; the help and version requests, which
    // also arrive as exceptions, do not go through it.
    return std::string("cogniflux: ") + e.what() + "\nRun with --help for more information.\n";
  });

  // The initial values of this struct are learn's defaults. An option left out does not touch its
  // field.
  client::LearnOptions learn;
  CLI::App* learn_cmd = app.add_subcommand("learn",
                                           "train a new network on a data file; prints OK, the passes and "
                                           "the patterns left unlearned");
  // The delimiter splits one argument into several elements: "2,4,1" gives a vector of three
  // numbers. Since the option is required, a learn without it is refused by the parser.
  learn_cmd->add_option("--layers", learn.layers, "neurons per layer, input layer first, such as 2,4,1")
      ->required()
      ->delimiter(',')
      ->type_name("N,N,...");
  // capture_default_str copies the field's present value into the help text, so a default has to
  // be set before this call for the help to show it.
  learn_cmd->add_option("--learning-rate", learn.learning_rate, "learning rate of the network")->capture_default_str();
  learn_cmd
      ->add_option("--momentum", learn.momentum,
                   "momentum term: each weight's step adds this times its previous step without momentum")
      ->capture_default_str();
  learn_cmd
      ->add_option("--tolerance", learn.tolerance,
                   "an output is right when it is strictly within this distance of its target")
      ->capture_default_str();
  // The lower bound of 1 means that a learn of no passes cannot be asked for; the upper one is the
  // largest 32-bit signed integer, 2147483647.
  learn_cmd->add_option("--max-passes", learn.max_passes, "give up after this many training passes")
      ->check(CLI::Range(1, std::numeric_limits<std::int32_t>::max()));
  learn_cmd->add_option("--seed", learn.seed, "seed of the random weights, for a reproducible network");
  learn_cmd
      ->add_option("--tolerated-failures", learn.tolerated_failures,
                   "end training after a pass that leaves at most N patterns unlearned; P% is P percent of the "
                   "patterns, rounded down")
      ->type_name("N|P%");
  learn_cmd->add_flag("--keep-unconverged", learn.keep_unconverged,
                      "when training reaches --max-passes or the server's time bound, store the network reached "
                      "(printed as \"Stopped at the bound\") instead of failing");
  // The constant takes a place in the first layer: for data rows of 2 inputs, --layers begins with
  // 3 when this flag is given.
  learn_cmd->add_flag("--bias-input", learn.bias_input,
                      "append a constant 1.0 to every input vector (the first layer of --layers counts it)");
  learn_cmd->add_flag("--classes", learn.classes,
                      "the last column (or --label-column) holds a class name or number: each class becomes one "
                      "output (the last layer of --layers counts the classes), and think prints the class");
  // The function given to each() runs when a value for this option is processed and switches the
  // class labels on. It is enough without --classes, because a flag that was not given leaves its
  // variable alone and so does not set `classes` back to false.
  learn_cmd
      ->add_option("--label-column", learn.label_column,
                   "the column of the class labels, by its header name or its number from 1 (implies --classes)")
      ->type_name("NAME|N")
      ->each([&learn](const std::string&) { learn.classes = true; });
  learn_cmd->add_flag("--scale", learn.scale,
                      "map each input column and target to [0, 1] from the data's smallest and largest values; "
                      "think maps its inputs the same way and its outputs back");
  // This IsMember has no ignore_case, unlike the words of Add_Choice: "Squared" is refused. The
  // field receives the word itself, not an enum value.
  learn_cmd
      ->add_option("--error-function", learn.error_function,
                   "squared (the default) or cross_entropy, whose output error is the target minus the output")
      ->check(CLI::IsMember({"squared", "cross_entropy"}))
      ->type_name("WORD");
  learn_cmd
      ->add_option("--output-function", learn.output_function,
                   "sigmoid (the default) or softmax, outputs that sum to 1 (with --error-function cross_entropy)")
      ->check(CLI::IsMember({"sigmoid", "softmax"}))
      ->type_name("WORD");
  learn_cmd->add_flag("--bias", learn.bias, "give every hidden and output neuron a bias weight of its own");
  learn_cmd->add_flag("--shuffle", learn.shuffle,
                      "train on the patterns in a new order every pass, drawn from the seed");
  // Both ends of the range pass this check, 0 and 1 included. The value is a fraction, so a fifth
  // of the patterns is written 0.2, and 20 is refused.
  learn_cmd
      ->add_option("--validation-fraction", learn.validation_fraction,
                   "hold out this part of the patterns (by class with --classes) and store the network of the pass "
                   "with the lowest error on them")
      ->check(CLI::Range(0.0, 1.0))
      ->type_name("F");
  // excludes looks its option up by name at once and throws when there is none, so
  // --validation-fraction has to be added before this option. Moving this block above the previous
  // one would make the client fail at start, whatever the command.
  learn_cmd
      ->add_option("--validation", learn.validation_file,
                   "validation patterns of your own, a file of the training data's format, in place of "
                   "--validation-fraction: the network of the pass with the lowest error on them is stored")
      ->excludes("--validation-fraction")
      ->type_name("FILE");
  learn_cmd
      ->add_option("--patience", learn.patience,
                   "with --validation-fraction or --validation: stop after this many passes without a lower validation "
                   "error")
      ->check(CLI::Range(1, std::numeric_limits<std::int32_t>::max()))
      ->type_name("N");
  // Reuses the generation check under another option name, so learn has no -g. The inner call
  // creates --warm-start-name and passes its pointer straight to excludes: a learn starts from a
  // generation or from a named network, not from both.
  Add_Generation(learn_cmd, &learn.warm_start,
                 "start from this stored network's weights (0 the newest, -1 to -4 or further older ones) instead of random "
                 "ones; it needs the learn's layers, --bias and functions",
                 "--warm-start")
      ->type_name("G")
      ->excludes(learn_cmd
                     ->add_option("--warm-start-name", learn.warm_start_name,
                                  "start from the stored network of this name (given by tag) instead of random weights")
                     ->type_name("NAME"));
  Add_Data_Format(learn_cmd, &learn.data_format);
  Add_Choice<client::ProgressMode>(
      learn_cmd, "--progress", &learn.progress,
      {{"auto", client::ProgressMode::kAuto},
       {"always", client::ProgressMode::kAlways},
       {"never", client::ProgressMode::kNever}},
      "draw a progress line on standard error: auto (the default: when it is a terminal), always, never");
  // The interval runs from 1 millisecond to 3,600,000, which is one hour.
  learn_cmd->add_option("--progress-interval", learn.progress_interval_ms, "milliseconds between progress reports")
      ->check(CLI::Range(1, 3'600'000))
      ->capture_default_str()
      ->type_name("MS");
  // A name without leading dashes makes this a positional argument: the file is recognised by its
  // place and not by an option before it.
  learn_cmd->add_option("FILE", learn.file, "training data (FANN format, CSV or a table), - for standard input")
      ->required();
  Add_Request_Options(learn_cmd, &learn.request, "default: wait as long as training takes");

  // Think, evaluate and verify share this type but have a variable each, so that an option bound
  // for one command cannot fill in another's struct.
  client::ThinkOptions think;
  CLI::App* think_cmd = app.add_subcommand("think",
                                           "run the newest (or an older) network on input vectors; prints "
                                           "one line per vector, its inputs and then its outputs");
  Add_Network(think_cmd, &think.network);
  think_cmd->add_flag("--ignore-columns", think.ignore_columns,
                  "use a header's input columns as they are, even when they are not the ones the network was "
                  "trained on");
  Add_Choice<client::TableFormat>(think_cmd, "--format", &think.format,
                                 {{"tsv", client::TableFormat::kTsv}, {"csv", client::TableFormat::kCsv}},
                                 "output: tsv (tab-separated, the default) or csv");
  Add_Data_Format(think_cmd, &think.data_format);
  // The range begins at 1 because 0 has a meaning of its own in ReadSpec::inputs for think data:
  // take the number of inputs from the file.
  think_cmd
      ->add_option("--inputs", think.inputs,
                   "use only the first N values of each input vector (to think on a training file's inputs)")
      ->check(CLI::Range(1, std::numeric_limits<int>::max()))
      ->type_name("N");
  // Has three states: true for --bias-input, false for --no-bias-input, and empty when neither was
  // given, which leaves the choice to what the network was trained with. A plain bool could not
  // tell "no" from "not said". The two flags exclude each other, so the order in which they are
  // processed does not matter.
  std::optional<bool> think_bias;
  think_cmd
      ->add_flag_function(
          "--bias-input", [&think_bias](std::int64_t) { think_bias = true; },
          "append a constant 1.0 to every input vector (the default for a network trained with --bias-input)")
      ->excludes(think_cmd->add_flag_function(
          "--no-bias-input", [&think_bias](std::int64_t) { think_bias = false; },
          "append no constant input; an error for a network trained with --bias-input"));
  think_cmd
      ->add_option("--label-column", think.label_column,
                   "skip this column (a header name or a number from 1), such as the labels of a training file")
      ->type_name("NAME|N");
  think_cmd->add_flag("--probabilities", think.probabilities,
                      "for a network trained with --classes: print every output after the class");
  think_cmd->add_flag("--keep-label", think.keep_label,
                      "print each row's label (the --label-column, else the last column, which the think skips) "
                      "after its outputs");
  think_cmd->add_option("FILE", think.file, "input vectors (FANN format, CSV or a table), - for standard input")
      ->required();
  Add_Request_Options(think_cmd, &think.request, "default: 60");

  // Evaluate offers no bias flags, so asked_bias keeps its initial value here when
  // Settle_Bias_Input is called. The same holds for verify.
  client::ThinkOptions evaluated;
  CLI::App* evaluate_cmd = app.add_subcommand(
      "evaluate",
      "measure the newest (or an older) network on labelled data: mean squared error and, for classes, "
      "accuracy, log-loss and the confusion matrix");
  Add_Network(evaluate_cmd, &evaluated.network);
  evaluate_cmd->add_flag("--ignore-columns", evaluated.ignore_columns,
                  "use a header's input columns as they are, even when they are not the ones the network was "
                  "trained on");
  Add_Data_Format(evaluate_cmd, &evaluated.data_format);
  evaluate_cmd
      ->add_option("--label-column", evaluated.label_column,
                   "for a network trained with --classes: the column of the class labels, by its header name or "
                   "its number from 1 (the last by default)")
      ->type_name("NAME|N");
  evaluate_cmd
      ->add_option("FILE", evaluated.file,
                   "labelled data as learn reads it (inputs, then targets or a class label), - for standard input")
      ->required();
  Add_Request_Options(evaluate_cmd, &evaluated.request, "default: 60");

  // Although it uses the think options, this command trains again, which is why its --timeout help
  // names learn's unbounded wait and not the 60 seconds of think and evaluate.
  client::ThinkOptions verified;
  CLI::App* verify_cmd = app.add_subcommand(
      "verify",
      "train the newest (or an older) network again from its lineage on the data it learned, storing nothing, "
      "and say whether the same network comes out (exit status 0) or where it differs (1)");
  Add_Network(verify_cmd, &verified.network);
  Add_Data_Format(verify_cmd, &verified.data_format);
  verify_cmd
      ->add_option("--label-column", verified.label_column,
                   "for a network trained with --classes: the column of the class labels, by its header name or "
                   "its number from 1 (the last by default)")
      ->type_name("NAME|N");
  verify_cmd->add_option("DATA", verified.file, "the data the network was learned from, as learn read it")
      ->required();
  Add_Request_Options(verify_cmd, &verified.request, "default: wait as long as training takes");

  client::ShowOptions show;
  CLI::App* show_cmd = app.add_subcommand(
      "show", "print a network node by node, or draw its layers and links (--svg, --dot)");
  // NETWORKFILE is created while the arguments of this call are evaluated, so its pointer is ready
  // as `other`, and a file cannot be combined with -g, --id or --name. That neither was given is
  // something exclusions cannot catch; main tests it after the parse.
  Add_Network(show_cmd, &show.network, "a stored network instead of a file: 0 for the newest, -1 to -4 (or further, see keep) for older ones",
              show_cmd->add_option("NETWORKFILE", show.network_file, "a network file of the store"));
  show_cmd->add_option("--svg", show.svg, "write an SVG picture of the network, - for standard output")
      ->type_name("FILE");
  show_cmd->add_option("--dot", show.dot, "write a Graphviz DOT graph of the network, - for standard output")
      ->type_name("FILE");
  Add_Request_Options(show_cmd, &show.request, "default: 60");

  client::CurveOptions curve;
  CLI::App* curve_cmd =
      app.add_subcommand("curve", "draw a stored network's training curve (error and patterns learned by pass) as SVG");
  Add_Network(curve_cmd, &curve.network);
  curve_cmd->add_option("-o,--output", curve.output, "the SVG file to write, - for standard output")
      ->required()
      ->type_name("FILE");
  Add_Request_Options(curve_cmd, &curve.request, "default: 60");

  client::ListOptions list;
  // Decides between two commands that share the word "list": the stored networks of one signature,
  // or the applications of the whole store. Each has its own options struct, and the parse fills
  // both before it is known which will be used.
  bool list_all = false;
  client::ApplicationsOptions applications;
  CLI::App* list_cmd = app.add_subcommand("list", "list the signature's stored networks, newest first");
  list_cmd->add_flag("--json", list.json, "print the server's JSON object of each network, one per line");
  list_cmd->add_flag("--all", list_all,
                     "list every application the store holds networks of, with its networks, bytes, count kept, "
                     "named and pinned networks");
  // Bound directly to the struct of the --all form. The parser accepts it without --all; main
  // refuses that combination afterwards.
  list_cmd->add_option("--prefix", applications.prefix, "with --all: only the applications that begin with it")
      ->type_name("PREFIX");
  Add_Request_Options(list_cmd, &list.request, "default: 60");

  client::TagOptions tag;
  CLI::App* tag_cmd = app.add_subcommand(
      "tag", "give a stored network (the newest by default) a name, taking it from the network that had it; a named "
             "network never ages out");
  tag_cmd->add_option("NAME", tag.name, "letters, digits, '.', '_' and '-', beginning with a letter")->required();
  {
    // Add_Network is not used here because NAME, the tag to give, is already an argument of this
    // command, and a second name selecting the network would be easily mixed up with it. The
    // target is chosen by generation or by id, which exclude each other.
    CLI::Option* generation = Add_Generation(tag_cmd, &tag.network.generation);
    generation->excludes(tag_cmd->add_option("--id", tag.network.id, "the stored network of this id")->type_name("ID"));
  }
  Add_Request_Options(tag_cmd, &tag.request, "default: 60");

  client::TagOptions untag;
  CLI::App* untag_cmd = app.add_subcommand("untag", "take a name away; its network stays");
  untag_cmd->add_option("NAME", untag.name, "the name")->required();
  Add_Request_Options(untag_cmd, &untag.request, "default: 60");

  client::TagOptions pin;
  CLI::App* pin_cmd =
      app.add_subcommand("pin", "pin a stored network (the newest by default): a pinned network never ages out");
  Add_Network(pin_cmd, &pin.network);
  Add_Request_Options(pin_cmd, &pin.request, "default: 60");

  client::TagOptions unpin;
  // Pin and unpin both end in Run_Pin, and this field is what separates them. It is not bound to
  // an option, so the parse leaves it as set here.
  unpin.pinned = false;
  CLI::App* unpin_cmd = app.add_subcommand("unpin", "unpin a stored network (the newest by default)");
  Add_Network(unpin_cmd, &unpin.network);
  Add_Request_Options(unpin_cmd, &unpin.request, "default: 60");

  client::KeepOptions keep;
  CLI::App* keep_cmd = app.add_subcommand(
      "keep", "keep this many networks (five by default); a lower count ages out the oldest networks neither named "
              "nor pinned at once and prints their ids");
  // A count of 0 is refused by the parser, so this command cannot be used to empty the store.
  keep_cmd->add_option("COUNT", keep.count, "how many, from 1")
      ->required()
      ->check(CLI::Range(1, std::numeric_limits<std::int32_t>::max()));
  Add_Request_Options(keep_cmd, &keep.request, "default: 60");

  client::PruneOptions prune;
  // Held as text during the parse and converted by Parse_Duration afterwards, which lets the error
  // message name the option and lets prune.older_than stay unset when the option is left out.
  std::string older_than;
  CLI::App* prune_cmd = app.add_subcommand(
      "prune", "remove the stored networks of every application that begins with --prefix and/or older than "
               "--older-than, sparing named and pinned ones; prints each network removed");
  prune_cmd->add_option("--prefix", prune.prefix, "only the applications that begin with it")->type_name("PREFIX");
  prune_cmd->add_option("--older-than", older_than, "only networks created longer ago than this, such as 30d")
      ->type_name("DURATION");
  prune_cmd->add_flag("--dry-run", prune.dry_run, "print what would be removed and remove nothing");
  prune_cmd->add_flag("--include-named", prune.include_named, "remove named and pinned networks too");
  Add_Request_Options(prune_cmd, &prune.request, "default: 60");

  client::NetworkOptions info;
  CLI::App* info_cmd = app.add_subcommand("info", "print how a stored network was trained: its lineage and curve");
  Add_Network(info_cmd, &info.network);
  Add_Request_Options(info_cmd, &info.request, "default: 60");

  // Export and import use the same field `file` in opposite directions: here it is the file to
  // write, for import the one to read. It is optional here and required there.
  client::NetworkOptions exported;
  CLI::App* export_cmd =
      app.add_subcommand("export", "write a stored network and its lineage as one file that import reads back");
  Add_Network(export_cmd, &exported.network);
  export_cmd->add_option("-o,--output", exported.file, "the file to write, - for standard output (the default)")
      ->type_name("FILE");
  Add_Request_Options(export_cmd, &exported.request, "default: 60");

  client::NetworkOptions imported;
  CLI::App* import_cmd =
      app.add_subcommand("import", "store an exported network (or a network file) as the signature's newest (generation 0)");
  import_cmd->add_option("FILE", imported.file, "a file written by export, or a network file itself; - for standard input")->required();
  Add_Request_Options(import_cmd, &imported.request, "default: 60");

  client::NetworkOptions removed;
  CLI::App* remove_cmd =
      app.add_subcommand("remove", "delete a stored network; the older ones move up one generation");
  // The shared help describes a selection that may be left out, but a deletion must name its
  // network; main refuses a remove without a selector before anything is sent.
  Add_Network(remove_cmd, &removed.network);
  Add_Request_Options(remove_cmd, &removed.request, "default: 60");

  client::CancelOptions cancel;
  CLI::App* cancel_cmd = app.add_subcommand("cancel",
                                            "stop the signature's running learns at the end of their current "
                                            "pattern; they store nothing; prints how many were cancelled");
  cancel_cmd->add_option("--token", cancel.token, "only the learn whose request token this is")->type_name("TOKEN");
  Add_Request_Options(cancel_cmd, &cancel.request, "default: 10");

  client::StatusOptions status;
  CLI::App* status_cmd = app.add_subcommand("status",
                                            "print the server's version, uptime, data directory and running learns");
  status_cmd->add_flag("--json", status.json, "print the server's JSON object as it came");
  Add_Request_Options(status_cmd, &status.request, "default: 10");

  // Wait has no options beyond the shared ones, so it uses RequestOptions directly, as quit does
  // below.
  client::RequestOptions wait;
  CLI::App* wait_cmd = app.add_subcommand("wait", "return once the server answers, such as after starting it");
  Add_Request_Options(wait_cmd, &wait, "default: 30");

  // Metrics takes a bare number of seconds in place of RequestOptions, and therefore has no --as.
  // The value set here is also the default that its help prints.
  double metrics_timeout = 10;
  CLI::App* metrics_cmd = app.add_subcommand(
      "metrics", "print the server's metrics (totals, queues, latency histograms) in the Prometheus text format");
  metrics_cmd->add_option("--timeout", metrics_timeout, "seconds to wait for the server's answer (0: no limit)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1e6));

  client::RequestOptions quit;
  CLI::App* quit_cmd = app.add_subcommand("quit", "ask the server to quit; returns once it has");
  Add_Request_Options(quit_cmd, &quit, "default: 10");

  // Has to stand after the last add_subcommand, because it reads the known commands from `app`,
  // and before the parse, which would otherwise report a mistyped command in its own words.
  if (int failure = Check_Command(app, argc, argv)) return failure;
  try {
    // Fills the bound structs and runs the checks attached to the options. It reports by
    // exception, not only for errors but also for --help, --help-all and --version.
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    // The three requests for text derive from CLI::ParseError, so their handlers must come before
    // the general one; behind it, --version and --help would end with status 2. For them app.exit
    // prints the text and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. The parser's own status, which differs by kind of error,
    // is dropped in favour of kUsage.
    app.exit(e);
    return kUsage;
  }
  if (learn_cmd->parsed()) return client::Run_Learn(learn);
  if (think_cmd->parsed()) {
    // The flags wrote to a local variable, so their result has to be copied in before
    // Settle_Bias_Input reads the struct. A non-zero result of that call is the exit status, and
    // the think is then not run.
    think.asked_bias = think_bias;
    if (int failure = client::Settle_Bias_Input(&think)) return failure;
    return client::Run_Think(think);
  }
  if (evaluate_cmd->parsed()) {
    if (int failure = client::Settle_Bias_Input(&evaluated)) return failure;
    return client::Run_Evaluate(evaluated);
  }
  if (verify_cmd->parsed()) {
    if (int failure = client::Settle_Bias_Input(&verified)) return failure;
    return client::Run_Verify(verified);
  }
  if (show_cmd->parsed()) {
    // Catches a bare "cogniflux show", which the parser lets through: there is neither a file nor
    // a stored network to print.
    if (show.network_file.empty() && !show.Stored()) {
      std::cerr << "show: give a NETWORKFILE or a stored generation (-g G), or a stored network by --id ID or --name "
                   "NAME\nRun with --help for more information."
                << std::endl;
      return kUsage;
    }
    return client::Run_Show(show);
  }
  if (curve_cmd->parsed()) return client::Run_Curve(curve);
  // Tested before the plain list, whose condition is also true with --all. --json and the request
  // options were bound to `list` alone, so they are copied over here; without that, --as,
  // --timeout and --json would have no effect on the --all form.
  if (list_cmd->parsed() && list_all) {
    applications.request = list.request;
    applications.json = list.json;
    return client::Run_List_Applications(applications);
  }
  if (list_cmd->parsed()) {
    // Reached without --all, where a prefix has nothing to select from. It is refused rather than
    // ignored, so that a user does not take the signature's own networks for a filtered list.
    if (!applications.prefix.empty()) {
      std::cerr << "cogniflux: list: --prefix needs --all\nRun with --help for more information." << std::endl;
      return kUsage;
    }
    return client::Run_List(list);
  }
  if (tag_cmd->parsed()) return client::Run_Tag(tag);
  if (untag_cmd->parsed()) return client::Run_Untag(untag);
  if (pin_cmd->parsed()) return client::Run_Pin(pin);
  if (unpin_cmd->parsed()) return client::Run_Pin(unpin);
  if (keep_cmd->parsed()) return client::Run_Keep(keep);
  if (prune_cmd->parsed()) {
    std::string error;
    std::int64_t seconds = 0;
    // The text is parsed only when there is one; the empty string stands for an option left out.
    // On failure `error` holds the reason, and the command ends before anything is removed.
    if (!older_than.empty() && !client::Parse_Duration(older_than, &seconds, &error)) {
      std::cerr << "cogniflux: prune: --older-than: " << error << "\nRun with --help for more information."
                << std::endl;
      return kUsage;
    }
    if (!older_than.empty()) prune.older_than = seconds;
    // Without a prefix and without an age nothing would narrow the removal down, and it would
    // reach across the applications of the store. An empty prefix counts as none.
    if (prune.prefix.empty() && !prune.older_than) {
      std::cerr << "cogniflux: prune needs --prefix or --older-than (or both)\nRun with --help for more information."
                << std::endl;
      return kUsage;
    }
    return client::Run_Prune(prune);
  }
  if (info_cmd->parsed()) return client::Run_Info(info);
  if (export_cmd->parsed()) return client::Run_Export(exported);
  if (import_cmd->parsed()) return client::Run_Import(imported);
  if (remove_cmd->parsed()) {
    // A selector has to be spelled out, either as a generation or through By_Selector. The other
    // commands with these options fall back to the newest network; here that would delete it on a
    // bare "cogniflux remove".
    if (!removed.network.generation && !removed.network.By_Selector()) {
      std::cerr << "cogniflux: remove needs the network: -g G, --id ID or --name NAME\nRun with --help for more "
                   "information."
                << std::endl;
      return kUsage;
    }
    return client::Run_Remove(removed);
  }
  if (cancel_cmd->parsed()) return client::Run_Cancel(cancel);
  if (status_cmd->parsed()) return client::Run_Status(status);
  if (metrics_cmd->parsed()) return client::Run_Metrics(metrics_timeout);
  if (wait_cmd->parsed()) return client::Run_Wait(wait);
  if (quit_cmd->parsed()) return client::Run_Quit(quit);
  // Not reached while each command has its branch above, since the parse fails without a command.
  // A command added to the parser but not to this chain would end here, with status 2 and no
  // message.
  return kUsage;
}
