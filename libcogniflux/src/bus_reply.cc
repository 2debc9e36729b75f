/*
 * Turns a D-Bus dictionary of named variants into the plain C structs that callers receive, and
 * frees those structs again. Read_Dictionary walks the message once and stores the values by key,
 * tagging those of a handled type with a kind character. The Fill_ functions then look entries up
 * by key and kind through Find and no longer need the message. The strings and arrays they hand
 * out come from malloc or calloc, which is why the cfx_ functions at the end release them with
 * free. A malformed message gives a negative errno value, whereas a missing or differently typed
 * entry just leaves its field at a default.
 */
#include "bus_reply.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace cfx_internal {

namespace {

// Reads the variant at the message's position into *value.
int Read_Variant(sd_bus_message* message, BusValue* value) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(message, &type, &contents);
  // A result of 0 means that nothing is left to read here, which is an error because each key must
  // be followed by a variant. The type itself is checked by entering the container as 'v'.
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  const std::string signature = contents != nullptr ? contents : "";
  r = sd_bus_message_enter_container(message, 'v', signature.c_str());
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  if (signature == "s") {
    const char* text = nullptr;
    r = sd_bus_message_read_basic(message, 's', &text);
    // The kind is set only after a successful read, here and in the branches below, so that Find
    // can't hand out a value that was never filled.
    if (r > 0) value->kind = 's', value->text = text;
  } else if (signature == "u") {
    r = sd_bus_message_read_basic(message, 'u', &value->unsigned_number);
    if (r > 0) value->kind = 'u';
  } else if (signature == "i") {
    r = sd_bus_message_read_basic(message, 'i', &value->number);
    if (r > 0) value->kind = 'i';
  } else if (signature == "d") {
    r = sd_bus_message_read_basic(message, 'd', &value->real);
    if (r > 0) value->kind = 'd';
  } else if (signature == "b") {
    int truth = 0;
    r = sd_bus_message_read_basic(message, 'b', &truth);
    if (r > 0) value->kind = 'b', value->truth = truth != 0;
  } else if (signature == "au") {
    const void* items = nullptr;
    size_t size = 0;
    r = sd_bus_message_read_array(message, 'u', &items, &size);
    if (r >= 0) {
      const uint32_t* numbers = static_cast<const uint32_t*>(items);
      // sd-bus reports the array's size in bytes, so 12 bytes make 3 numbers. The items belong to
      // the message and are therefore copied.
      value->numbers.assign(numbers, numbers + size / sizeof(uint32_t));
      value->kind = 'a';
    }
  } else if (signature == "a{ss}") {
    r = sd_bus_message_enter_container(message, 'a', "{ss}");
    while (r > 0) {
      const char* key = nullptr;
      const char* text = nullptr;
      // Returns 0 once the array has no more entries, which ends the loop without an error. Only
      // then is the array left and the kind set.
      r = sd_bus_message_read(message, "{ss}", &key, &text);
      if (r > 0) value->pairs.emplace_back(key, text);
    }
    if (r == 0) r = sd_bus_message_exit_container(message);
    if (r >= 0) value->kind = 'm';
  } else if (signature == "a{sv}") {
    // A nested dictionary is read by the same function that called this one, so the two recurse
    // into each other as deep as the message nests.
    value->dictionary = std::make_shared<Dictionary>();
    r = Read_Dictionary(message, value->dictionary.get());
    if (r > 0) value->kind = 'e';
  } else {
    // A type not handled above is skipped instead of refused, so a reply with an unfamiliar entry
    // can still be read. The skip is needed because sd-bus won't leave a container that has unread
    // contents.
    r = sd_bus_message_skip(message, signature.c_str());
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

}  // namespace

// Returns 1 when a whole dictionary was read, 0 when there was none left to enter, and a negative
// errno on failure. After a failure the dictionary may still hold the entries read before it.
int Read_Dictionary(sd_bus_message* message, Dictionary* dictionary) {
  int r = sd_bus_message_enter_container(message, 'a', "{sv}");
  if (r <= 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(message, 'e', "sv");
    if (r < 0) return r;
    // Entering an entry gives 0 at the end of the array, so an empty dictionary leaves the loop at
    // once and still counts as read.
    if (r == 0) break;
    const char* key = nullptr;
    r = sd_bus_message_read_basic(message, 's', &key);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    BusValue value;
    r = Read_Variant(message, &value);
    if (r < 0) return r;
    (*dictionary)[key] = std::move(value);
    r = sd_bus_message_exit_container(message);
    if (r < 0) return r;
  }
  r = sd_bus_message_exit_container(message);
  return r < 0 ? r : 1;
}

// A value of another kind is treated like a missing one, so callers can read the matching member
// without a further check. The pointer refers into the dictionary and is good only as long as that
// entry exists.
const BusValue* Find(const Dictionary& dictionary, const char* key, char kind) {
  const auto found = dictionary.find(key);
  if (found == dictionary.end() || found->second.kind != kind) return nullptr;
  return &found->second;
}

char* Copy_Text(const std::string& text) {
  // The extra byte is for the terminating NUL: "OK" takes 3 bytes. The caller owns the copy and
  // releases it with free; null means that memory ran out.
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

namespace {

// Copies the text of `key`, when given, into *target; false only when memory ran out.
bool Copy_Member(const Dictionary& dictionary, const char* key, char** target) {
  const BusValue* value = Find(dictionary, key, 's');
  // A missing text is no failure, and *target keeps the null that Fill_Network_Info gave it.
  if (value == nullptr) return true;
  *target = Copy_Text(value->text);
  return *target != nullptr;
}

void Take_Double(const Dictionary& dictionary, const char* key, unsigned bit, cfx_network_info* info,
                 double* target) {
  // The comma puts both assignments under the if, so the bit in known is set exactly when the
  // value was present.
  if (const BusValue* value = Find(dictionary, key, 'd')) *target = value->real, info->known |= bit;
}

void Take_Unsigned(const Dictionary& dictionary, const char* key, unsigned bit, cfx_network_info* info,
                   uint32_t* target) {
  if (const BusValue* value = Find(dictionary, key, 'u')) *target = value->unsigned_number, info->known |= bit;
}

bool Copy_Annotations(const BusValue& value, cfx_network_info* info) {
  // Returning early matters because calloc may answer a request for 0 items with null, which would
  // look like a lack of memory.
  if (value.pairs.empty()) return true;
  info->annotations = static_cast<cfx_annotation*>(calloc(value.pairs.size(), sizeof(cfx_annotation)));
  if (info->annotations == nullptr) return false;
  for (const auto& [key, text] : value.pairs) {
    // The count goes up before the texts are copied, so that cfx_network_info_clear also covers a
    // half-filled entry. If the second pair's value fails, the count is 2 and its key is freed;
    // the null value is harmless to free.
    cfx_annotation* annotation = &info->annotations[info->annotation_count++];
    annotation->key = Copy_Text(key);
    annotation->value = Copy_Text(text);
    if (annotation->key == nullptr || annotation->value == nullptr) return false;
  }
  return true;
}

}  // namespace

// Overwrites *info without freeing what it held, so pass one that owns nothing. All that allocates
// comes first and shares one failure exit, which leaves *info cleared; the numbers after it can't
// fail.
int Fill_Network_Info(const Dictionary& dictionary, cfx_network_info* info) {
  *info = cfx_network_info{};
  if (const BusValue* value = Find(dictionary, "generation", 'i')) info->generation = value->number;
  bool ok = Copy_Member(dictionary, "file", &info->file) && Copy_Member(dictionary, "created", &info->created) &&
            Copy_Member(dictionary, "origin", &info->origin) &&
            Copy_Member(dictionary, "data_digest", &info->data_digest);
  // Testing ok here keeps a later step from running, and from overwriting ok, after an earlier
  // copy has failed.
  if (const BusValue* value = Find(dictionary, "layers", 'a'); ok && value != nullptr && !value->numbers.empty()) {
    info->layers = static_cast<uint32_t*>(malloc(value->numbers.size() * sizeof(uint32_t)));
    ok = info->layers != nullptr;
    if (ok) {
      memcpy(info->layers, value->numbers.data(), value->numbers.size() * sizeof(uint32_t));
      info->layer_count = value->numbers.size();
    }
  }
  if (const BusValue* value = Find(dictionary, "annotations", 'm'); ok && value != nullptr) {
    ok = Copy_Annotations(*value, info);
  }
  if (!ok) {
    cfx_network_info_clear(info);
    return -ENOMEM;
  }
  Take_Double(dictionary, "learning_rate", CFX_INFO_LEARNING_RATE, info, &info->learning_rate);
  Take_Double(dictionary, "momentum", CFX_INFO_MOMENTUM, info, &info->momentum);
  Take_Double(dictionary, "tolerance", CFX_INFO_TOLERANCE, info, &info->tolerance);
  Take_Double(dictionary, "final_error", CFX_INFO_FINAL_ERROR, info, &info->final_error);
  Take_Double(dictionary, "training_seconds", CFX_INFO_TRAINING_SECONDS, info, &info->training_seconds);
  Take_Unsigned(dictionary, "seed", CFX_INFO_SEED, info, &info->seed);
  Take_Unsigned(dictionary, "tolerated_failures", CFX_INFO_TOLERATED_FAILURES, info, &info->tolerated_failures);
  Take_Unsigned(dictionary, "passes", CFX_INFO_PASSES, info, &info->passes);
  Take_Unsigned(dictionary, "unlearned", CFX_INFO_UNLEARNED, info, &info->unlearned);
  Take_Unsigned(dictionary, "patterns", CFX_INFO_PATTERNS, info, &info->patterns);
  if (const BusValue* value = Find(dictionary, "stopped_at_bound", 'b')) {
    info->stopped_at_bound = value->truth ? 1 : 0;
    info->known |= CFX_INFO_STOPPED_AT_BOUND;
  }
  return 0;
}

int Fill_Learn_Result(const Dictionary& dictionary, cfx_learn_result* result) {
  *result = cfx_learn_result{};
  const BusValue* text = Find(dictionary, "result", 's');
  // A missing text becomes an empty one, so a null pointer in the check below can only mean that
  // memory ran out.
  result->result = Copy_Text(text != nullptr ? text->text : "");
  const BusValue* file = Find(dictionary, "file", 's');
  result->file = Copy_Text(file != nullptr ? file->text : "");
  if (result->result == nullptr || result->file == nullptr) {
    cfx_learn_result_clear(result);
    return -ENOMEM;
  }
  // The flag is derived from the wording of the result, which must match exactly; "OK" or a
  // missing result gives 0.
  result->stopped_at_bound = text != nullptr && text->text == "Stopped at the bound";
  if (const BusValue* value = Find(dictionary, "generation", 'i')) result->generation = value->number;
  if (const BusValue* value = Find(dictionary, "passes", 'u')) result->passes = value->unsigned_number;
  if (const BusValue* value = Find(dictionary, "unlearned", 'u')) result->unlearned = value->unsigned_number;
  if (const BusValue* value = Find(dictionary, "error", 'd')) result->error = value->real;
  if (const BusValue* value = Find(dictionary, "seconds", 'd')) result->seconds = value->real;
  return 0;
}

int Fill_Evaluation(const Dictionary& dictionary, cfx_evaluation* evaluation) {
  *evaluation = cfx_evaluation{};
  if (const BusValue* value = Find(dictionary, "rows", 'u')) evaluation->rows = value->unsigned_number;
  if (const BusValue* value = Find(dictionary, "mean_squared_error", 'd')) {
    evaluation->mean_squared_error = value->real;
  }
  const BusValue* classes = Find(dictionary, "classes", 'u');
  // Without a class count the other class figures are ignored, even if present, and has_classes
  // stays 0.
  if (classes == nullptr) return 0;
  evaluation->has_classes = 1;
  evaluation->classes = classes->unsigned_number;
  if (const BusValue* value = Find(dictionary, "accuracy", 'd')) evaluation->accuracy = value->real;
  if (const BusValue* value = Find(dictionary, "log_loss", 'd')) evaluation->log_loss = value->real;
  const BusValue* confusion = Find(dictionary, "confusion", 'a');
  if (confusion == nullptr || confusion->numbers.empty()) return 0;
  evaluation->confusion = static_cast<uint32_t*>(malloc(confusion->numbers.size() * sizeof(uint32_t)));
  // Nothing else in this struct is allocated, so there is nothing to free on this path.
  if (evaluation->confusion == nullptr) return -ENOMEM;
  memcpy(evaluation->confusion, confusion->numbers.data(), confusion->numbers.size() * sizeof(uint32_t));
  return 0;
}

}  // namespace cfx_internal

extern "C" {

// Frees the members but not the struct, which may be on the stack or inside an array. It also
// works on a partly filled info, since free ignores null, and the final reset makes a second call
// harmless.
void cfx_network_info_clear(cfx_network_info* info) {
  if (info == nullptr) return;
  free(info->file);
  free(info->created);
  free(info->origin);
  free(info->data_digest);
  free(info->layers);
  // The texts have to go before the array that holds their pointers.
  for (size_t i = 0; i < info->annotation_count; ++i) {
    free(info->annotations[i].key);
    free(info->annotations[i].value);
  }
  free(info->annotations);
  *info = cfx_network_info{};
}

void cfx_network_infos_free(cfx_network_info* infos, size_t count) {
  if (infos == nullptr) return;
  for (size_t i = 0; i < count; ++i) cfx_network_info_clear(&infos[i]);
  free(infos);
}

void cfx_evaluation_clear(cfx_evaluation* evaluation) {
  if (evaluation == nullptr) return;
  free(evaluation->confusion);
  *evaluation = cfx_evaluation{};
}

void cfx_learn_result_clear(cfx_learn_result* result) {
  if (result == nullptr) return;
  free(result->result);
  free(result->file);
  *result = cfx_learn_result{};
}

}  // extern "C"
