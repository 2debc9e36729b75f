/*
 * Turns the typed arguments of a learn call into a learn request message, or into an error text
 * that names the argument at fault. The settings are read key by key into a LearnRequest, which
 * then supplies the layer widths that the pattern vectors are measured against. The patterns come
 * either from the call's arrays or from a mapped descriptor, not from both. The message is written
 * after these checks pass, and a mapping is attached to it last.
 */
#include "server/requests/typed_learn_request.h"

#include <limits>
#include <memory>
#include <optional>

#include "platform/mapped_bytes.h"
#include "protocol/cogniflux1_interface.h"
#include "protocol/learn_request.h"
#include "protocol/protocol.h"

namespace {

// The settings of Learn and LearnAndWait into `fields`, and the descriptor of "data" into *data; false with the
// text naming the key.
bool Read_Settings(const BBusValue& settings, protocol::LearnRequest* fields, BBusValue* data, std::string* error) {
  // These four flags record that a required key was given. The values in `fields` cannot show it,
  // since a given value may equal the one the field started with.
  bool layers = false, learning_rate = false, momentum = false, tolerance = false;
  for (int32 i = 0; i < settings.CountItems(); ++i) {
    const BBusValue entry = settings.ItemAt(i);
    std::string key;
    entry.ItemAt(0).GetString(&key);
    // An entry is a pair of key and variant, so the second ItemAt(0) unwraps the variant. `type`
    // is then the signature of the value inside, such as "au" for layers.
    const BBusValue value = entry.ItemAt(1).ItemAt(0);
    const std::string& type = value.Signature();
    // Each key is compared with those before it, ahead of storing its value. Without this a
    // repeated "layers" or "annotations" would append to the first one's list, and other keys
    // would silently take the last value.
    for (int32 j = 0; j < i; ++j) {
      std::string earlier;
      settings.ItemAt(j).ItemAt(0).GetString(&earlier);
      if (earlier == key) {
        *error = "settings key " + key + " is given twice";
        return false;
      }
    }
    // Returns false so that a caller can set the text and fail in one statement, as in `return
    // wrong("u")`.
    const auto wrong = [&](const char* wanted) {
      *error = "settings key " + key + " is of type " + type + ", not " + wanted;
      return false;
    };
    const auto unsigned_value = [&](int32* out) {
      uint32 number = 0;
      if (value.GetUInt32(&number) != B_OK) return wrong("u");
      // 2147483647 passes and 2147483648 is refused, since the cast below would otherwise turn it
      // into a negative count.
      if (number > uint32(std::numeric_limits<int32>::max())) {
        *error = "settings key " + key + " is " + std::to_string(number) + ", above 2147483647";
        return false;
      }
      *out = int32(number);
      return true;
    };
    const auto double_value = [&](double* out) { return value.GetDouble(out) == B_OK || wrong("d"); };
    const auto string_value = [&](std::optional<std::string>* out) {
      std::string text;
      if (value.GetString(&text) != B_OK || type != "s") return wrong("s");
      *out = text;
      return true;
    };
    const auto bool_value = [&](bool* out) { return value.GetBool(out) == B_OK || wrong("b"); };
    int32 number = 0;
    if (key == "layers") {
      if (type != "au") return wrong("au");
      for (int32 l = 0; l < value.CountItems(); ++l) {
        uint32 size = 0;
        value.ItemAt(l).GetUInt32(&size);
        // A size of 0 passes here. For the first and last layer it is refused later by the width
        // check in Typed_Learn_Request.
        if (size > uint32(std::numeric_limits<int32>::max())) {
          *error = "settings key layers has a layer of " + std::to_string(size) + " neurons";
          return false;
        }
        fields->layers.push_back(int32(size));
      }
      layers = true;
    } else if (key == "learning_rate") {
      if (!double_value(&fields->learning_rate)) return false;
      learning_rate = true;
    } else if (key == "momentum") {
      if (!double_value(&fields->momentum_term)) return false;
      momentum = true;
    } else if (key == "tolerance") {
      if (!double_value(&fields->tolerance)) return false;
      tolerance = true;
    } else if (key == "max_passes") {
      if (!unsigned_value(&number)) return false;
      fields->max_passes = number;
    } else if (key == "seed") {
      // The whole unsigned range is taken here, unlike the counts read through unsigned_value:
      // 4294967295 is stored as -1.
      uint32 seed = 0;
      if (value.GetUInt32(&seed) != B_OK) return wrong("u");
      fields->random_seed = int32(seed);  // the seed's bits, as the envelope's 'LONG'
    } else if (key == "tolerated_failures") {
      if (!unsigned_value(&number)) return false;
      fields->tolerated_failures = number;
    } else if (key == "keep_unconverged") {
      if (!bool_value(&fields->keep_unconverged)) return false;
    } else if (key == "annotations") {
      if (type != "a{ss}") return wrong("a{ss}");
      for (int32 n = 0; n < value.CountItems(); ++n) {
        std::string note_key, note;
        value.ItemAt(n).ItemAt(0).GetString(&note_key);
        value.ItemAt(n).ItemAt(1).GetString(&note);
        // Key and note are joined with '=' into one string. A key "a=b" with note "c" would give
        // the same "a=b=c" as key "a" with note "b=c", so '=' is barred from the key; the note may
        // hold it.
        if (note_key.empty() || note_key.find('=') != std::string::npos) {
          *error = "settings key annotations has the key \"" + note_key + "\": a key is not empty and has no '='";
          return false;
        }
        fields->annotations.push_back(note_key + "=" + note);
      }
    } else if (key == "request_token") {
      if (!string_value(&fields->request_token)) return false;
    } else if (key == "error_function") {
      if (!string_value(&fields->error_function)) return false;
    } else if (key == "output_function") {
      if (!string_value(&fields->output_function)) return false;
    } else if (key == "bias") {
      if (!bool_value(&fields->bias)) return false;
    } else if (key == "shuffle") {
      if (!bool_value(&fields->shuffle)) return false;
    } else if (key == "validation_fraction") {
      double fraction = 0;
      if (!double_value(&fraction)) return false;
      fields->validation_fraction = fraction;
    } else if (key == "patience") {
      if (!unsigned_value(&number)) return false;
      fields->patience = number;
    } else if (key == "data") {
      // Only the descriptor's value is kept here. Mapping waits until all settings are read,
      // because a later entry may still fail.
      if (type != "h" || value.Descriptor() < 0) return wrong("h");
      *data = value;
    } else if (key == "time_limit") {
      double seconds = 0;
      if (!double_value(&seconds)) return false;
      fields->time_limit = seconds;
    } else if (key == "warm_start") {
      // This one is signed, so negative numbers pass this reader.
      if (value.GetInt32(&number) != B_OK) return wrong("i");
      fields->warm_start = number;
    } else if (key == "warm_start_id" || key == "warm_start_name") {
      std::string text;
      if (value.GetString(&text) != B_OK) return wrong("s");
      (key == "warm_start_id" ? fields->warm_start_id : fields->warm_start_name) = text;
    } else if (key == "validation_inputs" || key == "validation_outputs") {
      if (type != "ad") return wrong("ad");
      std::vector<double>& vectors =
          key == "validation_inputs" ? fields->validation_inputs : fields->validation_outputs;
      vectors.assign(value.DoubleItems().begin(), value.DoubleItems().end());
    } else {
      *error = "settings key " + key + " is not known";
      return false;
    }
  }
  // Names the first missing key in this fixed order, whatever the order of the settings: with only
  // layers and tolerance given, the text names learning_rate.
  const char* missing = !layers          ? "layers"
                        : !learning_rate ? "learning_rate"
                        : !momentum      ? "momentum"
                        : !tolerance     ? "tolerance"
                                         : nullptr;
  if (missing != nullptr) {
    *error = std::string("settings key ") + missing + " is required";
    return false;
  }
  return true;
}

}  // namespace

// On false, `error` holds the reason and the request is not to be used.
bool Typed_Learn_Request(const std::string& application, const BBusValue& settings, const BBusValue& inputs,
                         const BBusValue& outputs, bool with_progress, BMessage* request, std::string* error) {
  protocol::LearnRequest fields;
  fields.signature_app = application;
  BBusValue data;
  // Must come before `patterns` is built, which takes the validation vectors that this call fills
  // in.
  if (!Read_Settings(settings, &fields, &data, error)) return false;
  // The patterns are written into the request straight from the arguments, never copied into `fields`.
  const protocol::LearnPatterns patterns{inputs.DoubleItems(), outputs.DoubleItems(), fields.validation_inputs,
                                         fields.validation_outputs};
  // Declared outside the block because the mapping is attached only after the request has been
  // written.
  std::shared_ptr<const BMappedBytes> bytes;
  // `data` stays invalid unless the settings held the key "data".
  if (data.IsValid()) {
    // The patterns lie in the memfd: the reader checks its size against the layers, and reads it in place.
    if (!patterns.inputs.empty() || !patterns.outputs.empty()) {
      *error = "settings key data is given with inputs or outputs: with data, inputs and outputs are empty";
      return false;
    }
    std::string why;
    bytes = BMappedBytes::Map_Sealed(data.Descriptor(), &why);
    if (bytes == nullptr) {
      *error = "settings key data cannot be read as patterns: " + why;
      return false;
    }
  }
  const struct {
    const char* name;
    size_t count;
    int32 width;
    bool in_data;  // patterns that the memfd holds when there is one
  } vectors[] = {{"inputs", patterns.inputs.size(), fields.layers.empty() ? 0 : fields.layers.front(), true},
                 {"outputs", patterns.outputs.size(), fields.layers.empty() ? 0 : fields.layers.back(), true},
                 {"settings key validation_inputs", fields.validation_inputs.size(),
                  fields.layers.empty() ? 0 : fields.layers.front(), false},
                 {"settings key validation_outputs", fields.validation_outputs.size(),
                  fields.layers.empty() ? 0 : fields.layers.back(), false}};
  for (const auto& v : vectors) {
    // The width is tested first, so the remainder never divides by zero. With layers 3, 5, 2, six
    // inputs make two whole vectors, while seven leave a remainder of 1 and are refused. An empty
    // array passes, and the numbers of input and output vectors are not compared here. With a
    // mapping, the remainder test is skipped for inputs and outputs, but their widths must still
    // be positive.
    if (v.width <= 0 || ((bytes == nullptr || !v.in_data) && v.count % size_t(v.width) != 0)) {
      *error = std::string(v.name) + " holds " + std::to_string(v.count) + " numbers, not whole vectors of " +
               std::to_string(v.width);
      return false;
    }
  }
  if (with_progress) {
    // The job's properties come from the learn's progress reports, with the error of each pass.
    fields.progress_interval_ms = protocol::kLearnChangesMilliseconds;
    fields.progress_error = true;
  }
  if (Write_Learn_Request(fields, patterns, request) != B_OK) {
    *error = "the settings and vectors do not make a learn request";
    return false;
  }
  // The arrays were empty in this case, so their entries are taken out of the written request and
  // the attached mapping stands in for them. The request takes over this function's reference to
  // the mapping.
  if (bytes != nullptr) {
    request->RemoveName(protocol::kInputValues);
    request->RemoveName(protocol::kOutputValues);
    request->Attach(std::move(bytes));
  }
  return true;
}

