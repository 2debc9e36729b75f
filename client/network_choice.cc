/*
 * Turns a NetworkChoice into the member and argument of a typed call, the words for messages, and
 * a test against a listed info. An id outranks a name, and a name a generation, throughout, so
 * call, message and match agree on one network.
 */
#include "client/network_choice.h"

namespace client {

std::string Member_For(const std::string& member, const NetworkChoice& choice) {
  if (!choice.By_Selector()) return member;
  // These two take another suffix: "Think" gives "ThinkNetwork", while "RemoveNetwork" gives
  // "RemoveNetworkBy".
  if (member == "Think" || member == "Evaluate") return member + "Network";
  return member + "By";
}

BBusValue Selector_Of(const NetworkChoice& choice) {
  BBusValue selector = BBusValue::Dictionary();
  if (!choice.id.empty()) {
    selector.AddString("id", choice.id);
  } else if (!choice.name.empty()) {
    selector.AddString("name", choice.name);
  } else {
    // Reached only by direct callers, since Network_Argument sends a bare generation as an int32.
    selector.AddInt32("generation", choice.Generation());
  }
  return selector;
}

BBusValue Network_Argument(const NetworkChoice& choice) {
  // Tests By_Selector as Member_For does, so the argument's type fits the member called.
  return choice.By_Selector() ? Selector_Of(choice) : BBusValue::Int32(choice.Generation());
}

std::string Choice_Text(const NetworkChoice& choice) {
  if (!choice.id.empty()) return "id " + choice.id;
  if (!choice.name.empty()) return "name \"" + choice.name + "\"";
  return "generation " + std::to_string(choice.Generation());
}

bool Info_Chosen(const BBusValue& info, const NetworkChoice& choice) {
  if (!choice.id.empty()) {
    std::string id;
    return info.FindString("id", &id) == B_OK && id == choice.id;
  }
  if (!choice.name.empty()) {
    BBusValue names;
    // An info without "names" matches no name.
    if (info.FindValue("names", &names) != B_OK) return false;
    for (int32 i = 0; i < names.CountItems(); ++i) {
      std::string name;
      if (names.ItemAt(i).GetString(&name) == B_OK && name == choice.name) return true;
    }
    return false;
  }
  int32 generation = 1;
  return info.FindInt32("generation", &generation) == B_OK && generation == choice.Generation();
}

}  // namespace client
