// Reading the server's answers: the typed results of a learn, an evaluate and a network's info
// (docs/dbus-api.md), and the envelope's think reply 'thok' and error reply 'boko', which a think on a direct
// line gets.
//
// The readers check what they rely on (field types and item counts) and say what is wrong with a reply
// that does not hold it, so a broken or foreign reply is reported, never misread. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/progress_line.h"
#include "client/think_table.h"
#include "platform/bus_value.h"
#include "platform/message.h"

namespace client {

// What a learn reply tells: its result, "OK" or "Stopped at the bound" (a learn with keep_unconverged that
// stored the network reached at its bound), and the figures, present when the server sends them.
struct LearnOutcome {
  std::string result = "OK";
  std::optional<std::int32_t> passes;     // passes trained
  std::optional<std::int32_t> unlearned;  // patterns not learned in the last pass
  // With a validation fraction: the pass stored, and the held-out error and (classes) accuracy there.
  std::optional<std::int32_t> best_pass;
  std::optional<double> validation_error;
  std::optional<double> validation_accuracy;
};

// Reads the result a{sv} of a typed learn that finished (a job's Finished, docs/dbus-api.md): its "result",
// its "passes" and "unlearned" when it has them as 'u', and the validation figures of the stored network's
// "info" (best_pass, validation_error, validation_accuracy) when it has them; false with *error when its
// result is neither text above or a figure is of another type.
bool Read_Learn_Result(const BBusValue& result, LearnOutcome* outcome, std::string* error);
// Reads the think reply 'thok' a think on a direct line gets; false with *error when its counts or vectors do
// not add up.
bool Read_Think_Reply(const BMessage& reply, ThinkResult* result, std::string* error);

// The info a{sv} of a network on the typed interface (DescribeNetwork, ListNetworks) as the listing JSON
// object the envelope's list gives: the same members under the listing's names (momentum_term, random_seed),
// in the info's order; integers, doubles, strings, booleans, layers as an array, annotations as an object.
std::string Info_Listing_Json(const BBusValue& info);

// Reads the info a{sv} of the network of `generation` for a think: *annotations (empty when it has none),
// and *file and *layers when not null. False with *error when its "annotations" are not an a{ss}.
bool Read_Info_Annotations(const BBusValue& info, std::int32_t generation,
                           std::map<std::string, std::string>* annotations, std::string* error,
                           std::string* file = nullptr, std::vector<std::int32_t>* layers = nullptr);

// What an evaluate reply 'evok' tells (protocol/replies.h): the figures of classes only when it has them.
struct EvaluationFigures {
  std::int32_t rows = 0;
  double mean_squared_error = 0;
  bool classes = false;
  double accuracy = 0;
  double log_loss = 0;
  std::int32_t class_count = 0;
  std::vector<std::int32_t> confusion;  // class_count x class_count, row = the true class
};

// Reads the result a{sv} of the typed Evaluate (docs/dbus-api.md); false with *error when a figure is missing
// or mistyped, or the confusion matrix is not class_count x class_count.
bool Read_Evaluate_Result(const BBusValue& result, EvaluationFigures* figures, std::string* error);

// What `cogniflux evaluate` prints: "rows: N", "mean squared error: E" and, for classes, "accuracy: A",
// "log-loss: L" and the confusion matrix, a row per true class and a column per class the network gave,
// headed by the class names (`classes`, when they are as many) or numbers from 0.
std::string Format_Evaluation(const EvaluationFigures& figures, const std::vector<std::string>& classes);

// The text of an error reply ("CognfluxErr"), or a note that it has none.
std::string Error_Reply_Text(const BMessage& reply);

// The extras of a learn job's progress for the progress line: the passes left to `max_passes` (when the learn
// has it) after `pass`, and the pass's error when the job has told it.
ProgressExtras Progress_Extras(std::int64_t pass, std::optional<double> error, std::optional<std::int32_t> max_passes);

// What `cogniflux learn` prints on success: the result ("OK"), then "passes: N" and "unlearned: M" when
// known, each on a line of its own.
std::string Format_Learn_Outcome(const LearnOutcome& outcome);

// The text of a learn's failed end: the server's `text`, and for "Training did not converge" with its figures
// " after N passes: U of P patterns unlearned" (P the learn's `patterns`; without "of P" when not above 0).
std::string Learn_Error_Text(const std::string& text, std::optional<std::int32_t> passes,
                             std::optional<std::int32_t> unlearned, std::int64_t patterns);

}  // namespace client
