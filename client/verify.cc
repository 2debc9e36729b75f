/*
 * Turns a labelled data file into one server call and the reply into printed text and an exit
 * status. The steps run in a fixed order: read the vectors, reach the server, call it, check the
 * reply, print. A step that fails ends the run with its own status, so nothing goes to standard
 * output before a well-formed reply is in hand.
 */
#include "client/verify.h"

#include <iostream>
#include <string>
#include <vector>

#include "client/command_support.h"
#include "client/number_format.h"
#include "client/typed_server.h"
#include "platform/bus_value.h"

namespace client {

int Run_Verify(const ThinkOptions& options) {
  std::vector<double> inputs;
  std::vector<double> outputs;
  std::vector<std::string> classes;
  if (int failure = Read_Labelled_Vectors(options, "verify", &inputs, &outputs, &classes)) return failure;
  // A verify trains: no bound but the one asked for.
  const bigtime_t deadline = Deadline_After(options.request.timeout_seconds);
  int failure = kFailure;
  // Reaching the server and the call share one deadline, so time spent connecting is taken from
  // the call's; reading DATA came earlier and costs none.
  std::unique_ptr<TypedServer> server = TypedServer::Reached(options.request, deadline, &failure);
  if (!server) return failure;
  std::vector<BBusValue> results;
  // The vectors are moved into the arguments, so inputs and outputs must not be read after this
  // call.
  if (int failed = server->Call(Member_For("VerifyNetwork", options.network).c_str(),
                                {BBusValue::String(server->Application()), Network_Argument(options.network),
                                 BBusValue::Doubles(std::move(inputs)), BBusValue::Doubles(std::move(outputs))},
                                deadline, &results, std::string(), TypedServer::Awaited::kReply)) {
    return failed;
  }
  bool identical = false;
  std::string file;
  uint32 passes = 0;
  // These three fields are required for either verdict; position and the weights are looked up
  // only after a difference.
  if (results.size() != 1 || results[0].FindBool("identical", &identical) != B_OK ||
      results[0].FindString("file", &file) != B_OK || results[0].FindUInt32("passes", &passes) != B_OK) {
    return Complain("the server sent an unexpected reply");
  }
  if (identical) {
    std::cout << "identical: " << file << ", " << passes << " passes trained again" << std::endl;
    return 0;
  }
  std::string position;
  results[0].FindString("position", &position);
  std::cout << "different: " << file << " at " << position << std::endl;
  double stored = 0;
  double retrained = 0;
  // Both weights must be present, otherwise the "different" line stands alone.
  if (results[0].FindDouble("stored_weight", &stored) == B_OK &&
      results[0].FindDouble("retrained_weight", &retrained) == B_OK) {
    std::cout << "stored weight: " << Format_Number(stored) << "\nretrained weight: " << Format_Number(retrained)
              << std::endl;
  }
  // A difference gives the same status as a malformed reply; only the printed text tells them
  // apart.
  return kFailure;
}

}  // namespace client
