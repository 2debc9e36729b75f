/*
 * Turns the server's answers into plain structs and those structs into the text the client prints.
 * Two kinds of answer come in: a BMessage from a direct line, read by field name and type code,
 * and a BBusValue from the typed interface, read by key. The Read_ functions reset their output
 * first, then fill it, and return false with a sentence in *error when a figure they insist on is
 * missing or mistyped. The Format_ functions take the filled structs and rely on the sizes the
 * readers have checked.
 */
#include "client/replies.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "client/number_format.h"
#include "protocol/protocol.h"

namespace client {
namespace {

// Refuses a negative count as well as a missing one, so that the products of two counts in
// Read_Think_Reply are never negative.
bool Count(const BMessage& reply, const char* field, std::int32_t* value, std::string* error) {
  if (reply.FindInt32(field, value) != B_OK || *value < 0) {
    *error = std::string("the think reply has no valid \"") + field + "\"";
    return false;
  }
  return true;
}

// Reads the doubles of a think reply's field, one per item or, in a packed reply, one vector per item: in
// either form the items' doubles one after another, `expected` of them in all.
bool Doubles(const BMessage& reply, const char* field, std::int64_t expected, std::vector<double>* values,
             std::string* error) {
  // Four schemes of two inputs make `expected` 8: eight items of 8 bytes each and four items of 16
  // bytes both read as the same 8 doubles.
  type_code type = 0;
  int32 count = 0;
  if (expected == 0 && reply.GetInfo(field, &type, &count) != B_OK) return true;  // no schemes, no items
  const std::string not_held =
      std::string("the think reply's \"") + field + "\" does not hold " + std::to_string(expected) + " doubles";
  // An item holds at least one double, so more items than doubles expected cannot be right.
  if (reply.GetInfo(field, &type, &count) != B_OK || type != B_DOUBLE_TYPE || count > expected) {
    *error = not_held;
    return false;
  }
  values->clear();
  values->reserve(static_cast<std::size_t>(expected));
  for (int32 i = 0; i < count; ++i) {
    const void* data = nullptr;
    ssize_t size = 0;
    // The size must be a whole number of doubles and not zero; `held` below divides by the same
    // size without a remainder.
    if (reply.FindData(field, B_DOUBLE_TYPE, i, &data, &size) != B_OK || size <= 0 ||
        size % ssize_t(sizeof(double)) != 0) {
      *error = std::string("the think reply's \"") + field + "\" item " + std::to_string(i) + " is not a double";
      return false;
    }
    const std::size_t held = static_cast<std::size_t>(size) / sizeof(double);
    if (values->size() + held > static_cast<std::size_t>(expected)) break;
    const std::size_t at = values->size();
    values->resize(at + held);
    // Copied as bytes, since the message's data need not be aligned for a double.
    std::memcpy(values->data() + at, data, held * sizeof(double));
  }
  if (values->size() != static_cast<std::size_t>(expected)) {
    *error = not_held;
    return false;
  }
  return true;
}

}  // namespace

// The counts are read first because they fix how many doubles each vector must hold. They go into
// *result only after both vectors have been read, so a caller must not use the vectors after a
// false.
bool Read_Think_Reply(const BMessage& reply, ThinkResult* result, std::string* error) {
  *result = ThinkResult();
  std::int32_t schemes, inputs, outputs;
  if (!Count(reply, protocol::kNumberScheme, &schemes, error) ||
      !Count(reply, protocol::kInputNeurons, &inputs, error) ||
      !Count(reply, protocol::kOutputNeurons, &outputs, error)) {
    return false;
  }
  // Widened before multiplying: two 32-bit counts can overflow 32 bits, but their product fits in
  // 64.
  if (!Doubles(reply, protocol::kYouSend, std::int64_t{schemes} * inputs, &result->applied, error) ||
      !Doubles(reply, protocol::kIThink, std::int64_t{schemes} * outputs, &result->results, error)) {
    return false;
  }
  result->schemes = schemes;
  result->inputs = inputs;
  result->outputs = outputs;
  return true;
}

namespace {

// The listing's name of an info key, where the two differ.
std::string Listing_Name(const std::string& key) {
  if (key == "momentum") return "momentum_term";
  if (key == "seed") return "random_seed";
  if (key == "id") return "network_id";
  return key;
}

// Tries the getters one after the other and takes the first that fits the value's type. Containers
// recurse: a variant gives what it wraps, a dictionary an object in its own order, an array or a
// struct an array. A type that none of these covers becomes null.
nlohmann::ordered_json Json_Of(const BBusValue& value) {
  bool flag = false;
  int32 integer = 0;
  uint32 count = 0;
  uint64 big = 0;
  double number = 0;
  std::string text;
  if (value.GetBool(&flag) == B_OK) return flag;
  if (value.GetInt32(&integer) == B_OK) return integer;
  if (value.GetUInt32(&count) == B_OK) return count;
  if (value.GetUInt64(&big) == B_OK) return big;
  if (value.GetDouble(&number) == B_OK) return number;
  if (value.GetString(&text) == B_OK) return text;
  if (value.Type() == 'v') return Json_Of(value.ItemAt(0));
  // Must come before the array test, because a dictionary's signature starts with 'a' too.
  if (value.Signature().rfind("a{", 0) == 0) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (int32 i = 0; i < value.CountItems(); ++i) {
      const BBusValue entry = value.ItemAt(i);
      std::string key;
      entry.ItemAt(0).GetString(&key);
      object[key] = Json_Of(entry.ItemAt(1));
    }
    return object;
  }
  if (value.Type() == 'a' || value.Type() == '(') {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (int32 i = 0; i < value.CountItems(); ++i) array.push_back(Json_Of(value.ItemAt(i)));
    return array;
  }
  return nullptr;
}

}  // namespace

// An entry whose key is not a string is left out. Only the top-level keys are renamed; keys within
// a nested dictionary, such as the annotations, stay as they are.
std::string Info_Listing_Json(const BBusValue& info) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (int32 i = 0; i < info.CountItems(); ++i) {
    const BBusValue entry = info.ItemAt(i);
    std::string key;
    if (entry.ItemAt(0).GetString(&key) != B_OK) continue;
    object[Listing_Name(key)] = Json_Of(entry.ItemAt(1));
  }
  // Indent -1 keeps the object on one line, and `replace` puts a replacement character for invalid
  // UTF-8, where dump would otherwise throw.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool Read_Info_Annotations(const BBusValue& info, std::int32_t generation,
                           std::map<std::string, std::string>* annotations, std::string* error, std::string* file,
                           std::vector<std::int32_t>* layers) {
  // Cleared before anything is read, so that nothing from an earlier call survives. File and
  // layers are read before the annotations are checked and may be filled even when the result is
  // false.
  annotations->clear();
  if (file != nullptr) file->clear();
  if (layers != nullptr) layers->clear();
  if (file != nullptr) info.FindString("file", file);
  BBusValue value;
  if (layers != nullptr && info.FindValue("layers", &value) == B_OK) {
    for (int32 i = 0; i < value.CountItems(); ++i) {
      uint32 size = 0;
      if (value.ItemAt(i).GetUInt32(&size) == B_OK) layers->push_back(std::int32_t(size));
    }
  }
  // No annotations at all is a normal answer: true, with the map empty.
  if (info.FindValue("annotations", &value) != B_OK) return true;
  // With the signature settled here, the loop can take each key and note as a string without
  // checking again.
  if (value.Signature() != "a{ss}") {
    *error = "the annotations of generation " + std::to_string(generation) + " are not an object of strings";
    return false;
  }
  for (int32 i = 0; i < value.CountItems(); ++i) {
    std::string key;
    std::string note;
    value.ItemAt(i).ItemAt(0).GetString(&key);
    value.ItemAt(i).ItemAt(1).GetString(&note);
    (*annotations)[key] = note;
  }
  return true;
}

std::string Error_Reply_Text(const BMessage& reply) {
  // FindString hands out a pointer into the reply; the returned string is a copy that may outlive
  // it.
  const char* text = nullptr;
  if (reply.FindString(protocol::kCognfluxErr, &text) != B_OK) return "(an error reply without a text)";
  return text;
}

std::string Format_Learn_Outcome(const LearnOutcome& outcome) {
  std::string text = outcome.result + "\n";
  if (outcome.passes) text += "passes: " + std::to_string(*outcome.passes) + "\n";
  if (outcome.unlearned) text += "unlearned: " + std::to_string(*outcome.unlearned) + "\n";
  if (outcome.best_pass) text += "best pass: " + std::to_string(*outcome.best_pass) + "\n";
  if (outcome.validation_error) text += "validation error: " + Format_Number(*outcome.validation_error) + "\n";
  if (outcome.validation_accuracy) {
    text += "validation accuracy: " + Format_Number(*outcome.validation_accuracy) + "\n";
  }
  return text;
}

ProgressExtras Progress_Extras(std::int64_t pass, std::optional<double> error, std::optional<std::int32_t> max_passes) {
  ProgressExtras extras;
  // Subtracted in 64 bits and held at 0: a bound of 1000 at pass 400 leaves 600, at pass 1200
  // none.
  if (max_passes) extras.passes_left = std::max<std::int64_t>(0, std::int64_t(*max_passes) - pass);
  extras.error = error;
  return extras;
}

std::string Learn_Error_Text(const std::string& text, std::optional<std::int32_t> passes,
                             std::optional<std::int32_t> unlearned, std::int64_t patterns) {
  // Any other error, or one without both figures, passes through unchanged. With 5000 passes, 1
  // unlearned and 4 patterns the text gains " after 5000 passes: 1 of 4 patterns unlearned".
  if (text != protocol::kErrNotConverged || !passes || !unlearned) return text;
  return text + " after " + std::to_string(*passes) + " passes: " + std::to_string(*unlearned) +
         (patterns > 0 ? " of " + std::to_string(patterns) : std::string()) + " patterns unlearned";
}

bool Read_Learn_Result(const BBusValue& result, LearnOutcome* outcome, std::string* error) {
  *outcome = LearnOutcome();
  std::string text;
  // Callers must go by the return value: a fresh LearnOutcome already says "OK", also when this
  // check fails.
  if (result.FindString("result", &text) != B_OK || (text != protocol::kOK && text != protocol::kStoppedAtBound)) {
    *error = "the learn's result does not say \"OK\"";
    return false;
  }
  outcome->result = text;
  // Both figures follow one rule: absent leaves the optional unset, while a wrong type or a count
  // beyond INT32_MAX fails the whole read.
  for (auto [key, figure] : {std::pair{"passes", &outcome->passes}, std::pair{"unlearned", &outcome->unlearned}}) {
    uint32 count = 0;
    const status_t found = result.FindUInt32(key, &count);
    if (found == B_BAD_TYPE || (found == B_OK && count > uint32(INT32_MAX))) {
      *error = "the learn's result's \"passes\" or \"unlearned\" is not a 32-bit count";
      return false;
    }
    if (found == B_OK) *figure = std::int32_t(count);
  }
  BBusValue info;
  if (result.FindValue("info", &info) != B_OK) return true;
  uint32 best = 0;
  double figure = 0;
  // The validation figures are extras: one that is absent or does not read stays unset and the
  // result still counts as read.
  if (info.FindUInt32("best_pass", &best) == B_OK && best <= uint32(INT32_MAX)) outcome->best_pass = std::int32_t(best);
  if (info.FindDouble("validation_error", &figure) == B_OK) outcome->validation_error = figure;
  if (info.FindDouble("validation_accuracy", &figure) == B_OK) outcome->validation_accuracy = figure;
  return true;
}

bool Read_Evaluate_Result(const BBusValue& result, EvaluationFigures* figures, std::string* error) {
  *figures = EvaluationFigures();
  uint32 count = 0;
  if (result.FindUInt32("rows", &count) != B_OK ||
      result.FindDouble(protocol::kMeanSquaredError, &figures->mean_squared_error) != B_OK) {
    *error = "the evaluate result lacks its rows or its mean squared error";
    return false;
  }
  figures->rows = std::int32_t(count);
  // The presence of "classes" decides whether this is a classification; without it the result is
  // complete with rows and error alone.
  figures->classes = result.FindUInt32("classes", &count) == B_OK;
  if (!figures->classes) return true;
  figures->class_count = std::int32_t(count);
  BBusValue confusion;
  if (result.FindValue(protocol::kConfusion, &confusion) == B_OK) {
    for (int32 k = 0; k < confusion.CountItems(); ++k) {
      uint32 cell = 0;
      confusion.ItemAt(k).GetUInt32(&cell);
      figures->confusion.push_back(std::int32_t(cell));
    }
  }
  // Three classes need a confusion of 9 cells. A class count beyond INT32_MAX has turned negative
  // in the cast and is refused by the test below 1, which runs before the count is squared as a
  // size.
  if (result.FindDouble(protocol::kAccuracy, &figures->accuracy) != B_OK ||
      result.FindDouble(protocol::kLogLoss, &figures->log_loss) != B_OK || figures->class_count < 1 ||
      figures->confusion.size() != std::size_t(figures->class_count) * std::size_t(figures->class_count)) {
    *error = "the evaluate result's class figures do not read (accuracy, log-loss and a confusion matrix of " +
             std::to_string(figures->class_count) + " classes)";
    return false;
  }
  return true;
}

std::string Format_Evaluation(const EvaluationFigures& figures, const std::vector<std::string>& classes) {
  std::string text = "rows: " + std::to_string(figures.rows) + "\nmean squared error: " +
                     Format_Number(figures.mean_squared_error) + "\n";
  if (!figures.classes) return text;
  text += "accuracy: " + Format_Number(figures.accuracy) + "\nlog-loss: " + Format_Number(figures.log_loss) + "\n";
  const std::size_t n = std::size_t(figures.class_count);
  std::vector<std::string> names;
  // The given names serve only when there is one for each class; otherwise all classes are
  // numbered, so names and numbers never mix.
  for (std::size_t c = 0; c < n; ++c) names.push_back(classes.size() == n ? classes[c] : std::to_string(c));
  std::size_t width = 0;
  for (const std::string& name : names) width = std::max(width, name.size());
  for (const std::int32_t cell : figures.confusion) width = std::max(width, std::to_string(cell).size());
  // `width` is the longest name or cell, so the subtraction cannot go below zero. With width 3,
  // "12" gets three spaces before it and fills 5 columns.
  const auto cell_text = [width](const std::string& value) { return std::string(width - value.size() + 2, ' ') + value; };
  text += "confusion (a row per true class, a column per class given):\n" + std::string(width, ' ');
  for (const std::string& name : names) text += cell_text(name);
  text += "\n";
  for (std::size_t t = 0; t < n; ++t) {
    text += names[t] + std::string(width - names[t].size(), ' ');
    // The matrix is stored row by row: with 3 classes, true class 1 given as class 2 is cell 1 * 3
    // + 2 = 5.
    for (std::size_t g = 0; g < n; ++g) text += cell_text(std::to_string(figures.confusion[t * n + g]));
    text += "\n";
  }
  return text;
}

}  // namespace client
