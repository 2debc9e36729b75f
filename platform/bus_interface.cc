/*
 * Checks the description of a bus interface and reports the first fault found. check_bus_interface
 * goes through the interface name, methods, signals and properties in that order, with one set of
 * member names and one fault text shared by the steps; CheckArguments compares the signatures of
 * methods and signals with their lists of names. The fault text doubles as the result: while it is
 * empty, the description is good.
 */
#include "platform/bus_interface.h"

#include <systemd/sd-bus.h>

#include <set>
#include <sstream>

#include "platform/bus_value.h"

namespace {

// A null list counts as zero names, and a run of spaces separates like a single one.
size_t CountNames(const char* names) {
  std::istringstream words(names != nullptr ? names : "");
  size_t count = 0;
  for (std::string word; words >> word;) ++count;
  return count;
}

// The signature and its names agree; else *why says how not.
bool CheckArguments(const std::string& where, const char* signature, const char* names, std::string* why) {
  std::vector<std::string> types;
  std::string fault;
  if (split_bus_signature(signature, &types, &fault) != B_OK) {
    *why = where + ": " + fault;
    return false;
  }
  // Complete types are counted, not characters: "sa{sv}" is two, s and a{sv}, and so needs two
  // names.
  if (CountNames(names) != types.size()) {
    *why = where + ": " + std::to_string(types.size()) + " types but " + std::to_string(CountNames(names)) +
           " argument names";
    return false;
  }
  return true;
}

}  // namespace

status_t check_bus_interface(const bus_interface_info& info, std::string* why) {
  std::string fault;
  const std::string interface = info.name != nullptr ? info.name : "";
  // Shared by all three kinds, so a signal and a property cannot have the same name either.
  std::set<std::string> members;
  auto member_ok = [&](const char* name, const char* kind) {
    std::string where = interface + "." + (name != nullptr ? name : "") + " (" + kind + ")";
    if (name == nullptr || sd_bus_member_name_is_valid(name) <= 0) {
      fault = where + ": not a valid member name";
      return false;
    }
    if (!members.insert(name).second) {
      fault = where + ": described twice";
      return false;
    }
    return true;
  };
  if (info.name == nullptr || sd_bus_interface_name_is_valid(info.name) <= 0) {
    fault = "\"" + interface + "\" is not a valid interface name";
  }
  for (const bus_method_info& method : info.methods) {
    // A break leaves only its own loop; this test carries an earlier fault past the remaining
    // ones, so that it is not overwritten.
    if (!fault.empty()) break;
    if (!member_ok(method.name, "method")) break;
    const std::string where = interface + "." + method.name;
    if (!CheckArguments(where + " in", method.in_signature, method.in_names, &fault)) break;
    if (!CheckArguments(where + " out", method.out_signature, method.out_names, &fault)) break;
  }
  for (const bus_signal_info& signal : info.signals) {
    if (!fault.empty()) break;
    if (!member_ok(signal.name, "signal")) break;
    if (!CheckArguments(interface + "." + signal.name, signal.signature, signal.names, &fault)) break;
  }
  for (const bus_property_info& property : info.properties) {
    if (!fault.empty()) break;
    if (!member_ok(property.name, "property")) break;
    std::vector<std::string> types;
    // A signature can split well and still be refused: "ss" gives two types, so the message cannot
    // count on the split having left a reason.
    if (split_bus_signature(property.signature, &types, &fault) != B_OK || types.size() != 1) {
      fault = interface + "." + property.name + ": a property has one complete type" +
              (fault.empty() ? "" : " (" + fault + ")");
      break;
    }
  }
  if (fault.empty()) return B_OK;
  if (why != nullptr) *why = fault;
  return B_BAD_VALUE;
}
