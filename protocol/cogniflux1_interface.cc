/*
 * Turns the server's refusal texts into D-Bus error names and builds the descriptions of the
 * server object and of a learn job. A refusal goes through one ordered table and falls back to
 * InvalidArgument when no row fits. The two builders return their descriptions by value, with the
 * caller's hooks placed beside the signatures they serve. Nothing here changes after start-up, so
 * no call depends on an earlier one.
 */
#include "protocol/cogniflux1_interface.h"

#include "protocol/protocol.h"

namespace protocol {

namespace {

// Set on each method of both interfaces, the job's Cancel included; a method added without it
// would not ask who calls it.
constexpr uint32 kAsks = B_BUS_METHOD_CALLER_INFO;

// Rows are tried from the top and the first match wins. If one fixed text continues another after
// ':' or ' ', the longer must stand first to get a different name.
struct ErrorRow {
  const char* text;  // the fixed part of a 'boko' text
  // Error_Name_For hands out this very pointer, so it must refer to storage that lasts as long as
  // the program.
  const char* name;
};

// Every refusal of the server whose D-Bus error is not InvalidArgument.
constexpr ErrorRow kErrorRows[] = {
    {kErrEntryNotFound, kErrorNotFound},
    {kErrNetworkFileNotFound, kErrorNotFound},
    {kErrNoSuchNetwork, kErrorNotFound},
    {kErrServerBusy, kErrorBusy},
    {kErrNotConverged, kErrorNotConverged},
    {kErrTrainingCancelled, kErrorCancelled},
    {kErrNotOwner, kErrorAccessDenied},
    {kErrReplyTooLarge, kErrorTooLarge},
    {kErrNetworkTooLarge, kErrorTooLarge},
    {kErrNotStored, kErrorStoreFailed},
    {kErrNotRemoved, kErrorStoreFailed},
    {kErrNotLoaded, kErrorStoreFailed},
    {kErrThinkSetVolume, kErrorStoreFailed},
    {kErrFetchQuery, kErrorStoreFailed},
    {kErrOutOfService, kErrorStoreFailed},
    {kErrSetVolume, kErrorStoreFailed},
    {kErrServerQuitting, kErrorQuitting},
    {kErrNoneMayAge, kErrorRefused},
    {kErrNotNamed, kErrorStoreFailed},
    {kErrInternal, kErrorNoMemory},
};

}  // namespace

const char* Error_Name_For(const std::string& text) {
  for (const ErrorRow& row : kErrorRows) {
    // A text shorter than the row's is no special case: compare clamps the length and reports a
    // difference.
    const std::string fixed = row.text;
    if (text.compare(0, fixed.size(), fixed) != 0) continue;
    // The prefix must end at a boundary. For a fixed text "No entry", both "No entry" and "No
    // entry: 7" match, while "No entrybook" goes on to the next row. The size test comes first, so
    // the index always lies inside the text.
    if (text.size() == fixed.size() || text[fixed.size()] == ':' || text[fixed.size()] == ' ') return row.name;
  }
  // A new refusal text lands here until it has a row of its own.
  return kErrorInvalidArgument;
}

// A method row holds the name, the argument signature and names, the result signature and names,
// the hook and the flags. Names pair with complete types in order: "sa{sv}adad" is s, a{sv}, ad,
// ad, hence the four names "application settings inputs outputs". The hooks share one type, so the
// compiler does not notice one placed in the wrong row.
bus_interface_info Cogniflux_Interface(const CognifluxHooks& hooks) {
  return {
      kCognifluxInterface,
      {
          {"Learn", "sa{sv}adad", "application settings inputs outputs", "o", "job", hooks.learn, kAsks},
          {"LearnAndWait", "sa{sv}adad", "application settings inputs outputs", "a{sv}", "result",
           hooks.learn_and_wait, kAsks},
          {"Think", "siad", "application generation inputs", "ad", "outputs", hooks.think, kAsks},
          {"Evaluate", "siadad", "application generation inputs outputs", "a{sv}", "result", hooks.evaluate, kAsks},
          {"ListNetworks", "s", "application", "aa{sv}", "networks", hooks.list_networks, kAsks},
          {"DescribeNetwork", "si", "application generation", "a{sv}", "info", hooks.describe_network, kAsks},
          {"ExportNetwork", "si", "application generation", "s", "exported", hooks.export_network, kAsks},
          {"ImportNetwork", "ss", "application exported", "a{sv}", "info", hooks.import_network, kAsks},
          {"RemoveNetwork", "si", "application generation", "", "", hooks.remove_network, kAsks},
          {"CancelLearns", "s", "application", "u", "cancelled", hooks.cancel_learns, kAsks},
          {"VerifyNetwork", "siadad", "application generation inputs outputs", "a{sv}", "result",
           hooks.verify_network, kAsks},
          {"OpenLine", "s", "application", "h", "line", hooks.open_line, kAsks},
          {"ThinkNetwork", "sa{sv}ad", "application network inputs", "ad", "outputs", hooks.think_network, kAsks},
          {"EvaluateNetwork", "sa{sv}adad", "application network inputs outputs", "a{sv}", "result",
           hooks.evaluate_network, kAsks},
          {"VerifyNetworkBy", "sa{sv}adad", "application network inputs outputs", "a{sv}", "result",
           hooks.verify_network_by, kAsks},
          {"DescribeNetworkBy", "sa{sv}", "application network", "a{sv}", "info", hooks.describe_network_by, kAsks},
          {"ExportNetworkBy", "sa{sv}", "application network", "s", "exported", hooks.export_network_by, kAsks},
          {"RemoveNetworkBy", "sa{sv}", "application network", "", "", hooks.remove_network_by, kAsks},
          {"TagNetwork", "ssa{sv}", "application name network", "s", "moved_from", hooks.tag_network, kAsks},
          {"UntagNetwork", "ss", "application name", "", "", hooks.untag_network, kAsks},
          {"PinNetwork", "sa{sv}b", "application network pinned", "", "", hooks.pin_network, kAsks},
          {"SetNetworksKept", "si", "application count", "as", "aged_out", hooks.set_networks_kept, kAsks},
          {"ListApplications", "s", "prefix", "aa{sv}", "applications", hooks.list_applications, kAsks},
      },
      {
          {"NetworkStored", "sa{sv}", "application info"},
          {"NetworkRemoved", "si", "application generation"},
      },
      {
          {"Version", "s", B_BUS_PROPERTY_CONST},
          {"Store", "s", B_BUS_PROPERTY_CONST},
          {"RunningLearns", "u", 0},
          {"WaitingLearns", "u", 0},
          {"WaitingThinks", "u", 0},
          {"Metrics", "a{sv}", 0},
      },
  };
}

// Cancel takes and returns nothing, hence its four empty strings. Only Application and Patterns
// are marked constant; the other properties follow the job's progress and carry no flag.
bus_interface_info Learn_Interface(bus_method_hook cancel) {
  return {
      kLearnInterface,
      {{"Cancel", "", "", "", "", cancel, kAsks}},
      {{"Finished", "a{sv}", "result"}},
      {
          {"Application", "s", B_BUS_PROPERTY_CONST},
          {"State", "s", 0},
          {"Pass", "u", 0},
          {"Learned", "u", 0},
          {"Patterns", "u", B_BUS_PROPERTY_CONST},
          {"Error", "d", 0},
          {"Seconds", "d", 0},
      },
  };
}

}  // namespace protocol
