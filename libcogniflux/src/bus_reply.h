// Reading the typed interface's answers: an a{sv} dictionary (a learn's result, a network's info, a job's
// changed properties) into values by key, and a network's info into the C struct.
//
// Thread rules: none of its own; the message belongs to the calling client's thread.
#pragma once

#include <systemd/sd-bus.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cogniflux-1/cogniflux.h"

namespace cfx_internal {

struct BusValue;
using Dictionary = std::map<std::string, BusValue>;

// One value of a dictionary, of the types the interface uses; any other type is read past and kept as
// kind 0, as the interface asks of a client for keys it does not know.
struct BusValue {
  char kind = 0;  // 's', 'u', 'i', 'd', 'b'; 'a' for au, 'm' for a{ss}, 'e' for a{sv}
  std::string text;
  uint32_t unsigned_number = 0;
  int32_t number = 0;
  double real = 0;
  bool truth = false;
  std::vector<uint32_t> numbers;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::shared_ptr<Dictionary> dictionary;
};

// Reads one a{sv} at the message's position into *dictionary. Returns 1, 0 when the position is at the end
// of an enclosing array (nothing read), or a negative errno.
int Read_Dictionary(sd_bus_message* message, Dictionary* dictionary);

// The value of `key` when it has the kind asked for, else null.
const BusValue* Find(const Dictionary& dictionary, const char* key, char kind);

// Fills *info (zeroed first) from a network's info dictionary. Returns 0 or -ENOMEM (then *info is cleared).
int Fill_Network_Info(const Dictionary& dictionary, cfx_network_info* info);

// Fills *result (zeroed first) from a learn's result dictionary. Returns 0 or -ENOMEM.
int Fill_Learn_Result(const Dictionary& dictionary, cfx_learn_result* result);

// Fills *evaluation (zeroed first) from an Evaluate result. Returns 0 or -ENOMEM.
int Fill_Evaluation(const Dictionary& dictionary, cfx_evaluation* evaluation);

// A malloc'd copy of `text`, or null when memory ran out.
char* Copy_Text(const std::string& text);

}  // namespace cfx_internal
