/*
 * Carries out the commands that list applications and that name, pin, keep and prune their
 * networks, and parses the durations and timestamps pruning needs. The simple commands make one
 * typed call through Ask_Server, check the answer where they use it and print the outcome. Pruning
 * instead holds one connection and one deadline over many calls: it lists applications, then each
 * one's networks, then removes them one by one. Throughout, a nonzero int from a helper is the
 * exit status to return at once.
 */
#include "client/names.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/command_support.h"
#include "client/networks.h"
#include "client/replies.h"
#include "client/typed_server.h"
#include "protocol/cogniflux1_interface.h"

namespace client {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kDefaultTimeout = 60;

// Puts the application's signature in front of the call's other arguments, so callers list only
// what follows it, in the order the method takes them.
std::vector<BBusValue> Application_And(const RequestOptions& options, std::vector<BBusValue> more) {
  more.insert(more.begin(), BBusValue::String(options.signature));
  return more;
}

// Makes one table cell: null becomes "-", a string loses its JSON quotes, and anything else keeps
// its JSON form, so 12 prints as 12.
std::string Text_Of(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// One network of a prune's look-up.
struct Candidate {
  std::string id;
  std::string created;
  std::int32_t generation = 0;
  bool protected_ = false;  // named or pinned
};

// The networks of `application` as ListNetworks gives them, oldest first. 0, or the exit status.
int Networks_Of(TypedServer& server, const std::string& application, bigtime_t deadline,
                std::vector<Candidate>* networks) {
  std::vector<BBusValue> results;
  if (int failure = server.Call("ListNetworks", {BBusValue::String(application)}, deadline, &results,
                                "cannot list the networks of " + application)) {
    return failure;
  }
  if (results.size() != 1) return Complain("the server sent an unexpected answer to the list request");
  // Walks the answer from its last entry to its first, which is what turns it into the
  // oldest-first order promised above. Prune removes in this order, so if it stops early the older
  // networks have gone first.
  for (int32 i = results[0].CountItems() - 1; i >= 0; --i) {
    const BBusValue info = results[0].ItemAt(i);
    Candidate network;
    info.FindString("id", &network.id);
    info.FindString("created", &network.created);
    info.FindInt32("generation", &network.generation);
    bool pinned = false;
    info.FindBool("pinned", &pinned);
    BBusValue names;
    // One name is enough to protect a network, and so is a pin without any name. A missing or
    // empty names list does not protect.
    network.protected_ = pinned || (info.FindValue("names", &names) == B_OK && names.CountItems() > 0);
    networks->push_back(network);
  }
  return 0;
}

}  // namespace

// Reads a whole number followed by exactly one unit letter, and writes *seconds only on success.
// For "30d" the number is 30, "d" is at index 3, and the result is 30 * 86400 = 2592000. "0s" is
// accepted.
bool Parse_Duration(const std::string& text, std::int64_t* seconds, std::string* error) {
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  const auto [unit, failure] = std::from_chars(text.data(), end, number);
  const std::string units = "smhdw";
  const std::int64_t factors[] = {1, 60, 3600, 86400, 7 * 86400};
  // The letter is read only when exactly one character follows the number, so "30", "30dd" and an
  // empty text all end up as npos without reading past the end.
  const size_t which = unit + 1 == end ? units.find(*unit) : std::string::npos;
  // The order matters: npos must be ruled out before it would index factors. Dividing the maximum
  // by the factor detects an overflow without performing the multiplication that would overflow.
  if (failure != std::errc() || number < 0 || which == std::string::npos ||
      number > std::numeric_limits<std::int64_t>::max() / factors[which]) {
    *error = "'" + text + "' is not a duration: a whole number and s, m, h, d or w, such as 30d";
    return false;
  }
  *seconds = number * factors[which];
  return true;
}

// Turns a UTC timestamp ending in "Z" into seconds since the epoch. Any other ending, such as a
// numeric offset, is refused, and *seconds is then left alone.
bool Parse_Created(const std::string& text, std::int64_t* seconds) {
  std::tm parts{};
  int consumed = 0;
  // %n is not counted in sscanf's result, so 6 means that all the date and time fields were read;
  // consumed then marks where the text after the seconds begins.
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
             &parts.tm_min, &parts.tm_sec, &consumed) != 6) {
    return false;
  }
  std::string rest = text.substr(size_t(consumed));
  // Drops a fraction of a second without rounding: ".123Z" becomes "Z". With nothing after the
  // digits the whole rest is erased, and the check below fails.
  if (!rest.empty() && rest.front() == '.') rest.erase(0, rest.find_first_not_of("0123456789", 1));
  if (rest != "Z") return false;
  // std::tm counts years from 1900 and months from 0, so 2024 is stored as 124 and May as 4.
  // timegm reads the fields as UTC, whatever the local time zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  *seconds = timegm(&parts);
  return true;
}

std::string Format_Application_Table(const std::vector<std::string>& applications) {
  // The keys must stay in the same order as the headings below, since cells are matched to columns
  // by position alone.
  const char* keys[] = {"application", "networks", "bytes", "networks_kept", "named", "pinned", "newest", "oldest"};
  std::vector<std::vector<std::string>> rows = {
      {"APPLICATION", "NETWORKS", "BYTES", "KEPT", "NAMED", "PINNED", "NEWEST", "OLDEST"}};
  for (const std::string& text : applications) {
    // With exceptions turned off, text that is not JSON gives a value that is no object, and its
    // row is filled with "-". A key absent from an object gives "-" too.
    const Json object = Json::parse(text, nullptr, false);
    std::vector<std::string> row;
    for (const char* key : keys) row.push_back(Text_Of(object.is_object() ? object.value(key, Json()) : Json()));
    rows.push_back(row);
  }
  return Aligned_Columns(rows);
}

int Run_Tag(const TagOptions& options) {
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options.request, kDefaultTimeout, "TagNetwork",
                               Application_And(options.request, {BBusValue::String(options.name),
                                                                 Selector_Of(options.network)}),
                               &results)) {
    return failure;
  }
  // The reply is one string: the id the name was moved from, or empty when there is no move to
  // report.
  std::string moved_from;
  if (results.size() != 1 || results[0].GetString(&moved_from) != B_OK) {
    return Complain("the server sent an unexpected answer to the tag request");
  }
  std::cout << "tagged " << Choice_Text(options.network) << " \"" << options.name << "\""
            << (moved_from.empty() ? "" : " (moved from id " + moved_from + ")") << std::endl;
  return 0;
}

int Run_Untag(const TagOptions& options) {
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options.request, kDefaultTimeout, "UntagNetwork",
                               Application_And(options.request, {BBusValue::String(options.name)}), &results)) {
    return failure;
  }
  std::cout << "untagged \"" << options.name << "\"" << std::endl;
  return 0;
}

// Pinning and unpinning are the same call; options.pinned picks the direction and the word
// printed.
int Run_Pin(const TagOptions& options) {
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options.request, kDefaultTimeout, "PinNetwork",
                               Application_And(options.request, {Selector_Of(options.network),
                                                                 BBusValue::Bool(options.pinned)}),
                               &results)) {
    return failure;
  }
  std::cout << (options.pinned ? "pinned " : "unpinned ") << Choice_Text(options.network) << std::endl;
  return 0;
}

int Run_Keep(const KeepOptions& options) {
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options.request, kDefaultTimeout, "SetNetworksKept",
                               Application_And(options.request, {BBusValue::Int32(options.count)}), &results)) {
    return failure;
  }
  // The signature is checked first because the loop reads every item as a string and prints one id
  // per line.
  if (results.size() != 1 || results[0].Signature() != "as") {
    return Complain("the server sent an unexpected answer to the keep request");
  }
  for (int32 i = 0; i < results[0].CountItems(); ++i) {
    std::string id;
    results[0].ItemAt(i).GetString(&id);
    std::cout << id << "\n";
  }
  std::cout << std::flush;
  return 0;
}

int Run_List_Applications(const ApplicationsOptions& options) {
  std::vector<BBusValue> results;
  if (int failure = Ask_Server(options.request, kDefaultTimeout, "ListApplications",
                               {BBusValue::String(options.prefix)}, &results)) {
    return failure;
  }
  if (results.size() != 1) return Complain("the server sent an unexpected answer to the list request");
  std::vector<std::string> applications;
  // Each entry is turned into JSON text first, so both output forms start from the same data:
  // --json style lines print it as is, and the table parses it again.
  for (int32 i = 0; i < results[0].CountItems(); ++i) applications.push_back(Info_Listing_Json(results[0].ItemAt(i)));
  if (options.json) {
    for (const std::string& application : applications) std::cout << application << "\n";
  } else {
    std::cout << Format_Application_Table(applications);
  }
  std::cout << std::flush;
  return 0;
}

// Removes the networks that pass the age and protection tests, across the applications matching
// the prefix. A failed call ends the run without the summary line, and removals already made stay
// made.
int Run_Prune(const PruneOptions& options) {
  bigtime_t deadline = 0;
  int failure = kFailure;
  // Reached_Within also fills in the deadline, which all later calls share, so the time limit
  // covers the whole prune and not each removal.
  std::unique_ptr<TypedServer> server =
      TypedServer::Reached_Within(options.request, kDefaultTimeout, &deadline, &failure);
  if (!server) return failure;
  std::vector<BBusValue> results;
  if (int failed = server->Call("ListApplications", {BBusValue::String(options.prefix)}, deadline, &results,
                                "cannot list the applications")) {
    return failed;
  }
  if (results.size() != 1) return Complain("the server sent an unexpected answer to the list request");
  // Taken once, so every network is measured against the same moment however long the removals
  // take.
  const std::int64_t now = std::int64_t(time(nullptr));
  int removed = 0;
  int spared = 0;
  for (int32 a = 0; a < results[0].CountItems(); ++a) {
    std::string application;
    results[0].ItemAt(a).FindString("application", &application);
    std::vector<Candidate> networks;
    if (int failed = Networks_Of(*server, application, deadline, &networks)) return failed;
    for (const Candidate& network : networks) {
      std::int64_t created = 0;
      // Without older_than, age is not looked at and created is not parsed. With a limit of 1d
      // (86400), a network 86399 seconds old is kept and one of exactly 86400 goes on to the next
      // test.
      if (options.older_than && (!Parse_Created(network.created, &created) || now - created < *options.older_than)) {
        continue;  // young enough, or of no known age: kept
      }
      // Comes after the age test, so spared counts only protected networks that would otherwise
      // have been removed, not young ones.
      if (network.protected_ && !options.include_named) {
        ++spared;
        continue;
      }
      const std::string which = application + " " + network.id + " (generation " +
                                std::to_string(network.generation) + ", created " +
                                (network.created.empty() ? "-" : network.created) + ")";
      // A dry run passes the same tests and raises the same counter, but stops short of the
      // removal call.
      if (options.dry_run) {
        std::cout << "would remove " << which << "\n";
        ++removed;
        continue;
      }
      BBusValue selector = BBusValue::Dictionary();
      selector.AddString("id", network.id);
      BBusAnswer answer;
      std::string why;
      const status_t status =
          server->Ask("RemoveNetworkBy", {BBusValue::String(application), selector}, deadline, &answer, &why);
      // A call that got no answer and an answer that is an error are told apart: the first has
      // only a status to explain it, the second an error name that may be harmless.
      if (status != B_OK) return Complain("cannot remove " + which + ": " + Unanswered_Text(status, why));
      if (answer.IsError()) {
        // Gone meanwhile (another removal, or aged out by a learn): nothing of another network was touched.
        if (answer.error_name == protocol::kErrorNotFound) {
          std::cout << "gone already " << which << "\n";
          continue;
        }
        return Complain("cannot remove " + which + ": " + Typed_Error_Text(answer));
      }
      std::cout << "removed " << which << "\n";
      ++removed;
    }
  }
  std::cout << (options.dry_run ? "would remove " : "removed ") << removed << (removed == 1 ? " network" : " networks")
            << ", spared " << spared << " named or pinned" << std::endl;
  return 0;
}

}  // namespace client
