/*
 * Builds think requests and times them over three routes: a messenger whose replies arrive through
 * a collector, a direct line, and a D-Bus method call. Open_Line obtains the line that the second
 * Round_Trip then uses. Timings are in seconds on a steady clock, with -1 for failure, so a caller
 * must test the sign before averaging.
 */
#include "bench/server_requests.h"

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "protocol/cogniflux1_interface.h"
#include "protocol/protocol.h"
#include "protocol/think_request.h"

namespace bench {

void Add_Vectors(BMessage* m, const char* name, const std::vector<double>& values, int width) {
  // `width` must be positive and divide the size evenly, since each step reads `width` doubles:
  // six values at width 3 give two items, starting at 0 and 3.
  for (std::size_t at = 0; at < values.size(); at += std::size_t(width)) {
    m->AddData(name, B_DOUBLE_TYPE, values.data() + at, ssize_t(width) * ssize_t(sizeof(double)));
  }
}

BMessage Think_Request(const std::string& signature, const std::vector<double>& inputs, int width) {
  BMessage m(protocol::kThinkRequest);
  m.AddString(protocol::kSignatureApp, signature.c_str());
  Add_Vectors(&m, protocol::kInputValues, inputs, width);
  const char yes = 1;
  m.AddData(protocol::kPacked, B_BOOL_TYPE, &yes, 1);
  return m;
}

double Round_Trip(BMessenger& messenger, test_support::ReplyCollector& client, const BMessage& request,
                  uint32 expected) {
  using Clock = std::chrono::steady_clock;
  // Copied before the clock starts, so the copy is not part of the measured time.
  BMessage copy = request;
  const Clock::time_point start = Clock::now();
  if (messenger.SendMessage(&copy) != B_OK) return -1;
  for (;;) {
    // The 300 seconds bound each wait, not the whole trip: a skipped reply starts a new wait.
    std::optional<BMessage> reply = client.Next(0, std::chrono::seconds(300));
    if (!reply) return -1;
    // Tested before the error case, so a caller may also time an expected kErrorReply.
    if (reply->what == expected) return std::chrono::duration<double>(Clock::now() - start).count();
    if (reply->what == protocol::kErrorReply) {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, reply->FindString(protocol::kCognfluxErr));
      return -1;
    }
  }
}

bool Open_Line(BMessenger& messenger, const std::string& signature, std::shared_ptr<BDirectLine>* line) {
  BMessage request(protocol::kLineRequest);
  request.AddString(protocol::kSignatureApp, signature.c_str());
  BMessage answer;
  const status_t status = messenger.OpenLine(request, &answer, line);
  // B_OK alone is not enough: a null line counts as a refusal too.
  if (status == B_OK && *line != nullptr) return true;
  const char* why = answer.FindString(protocol::kCognfluxErr);
  std::fprintf(stderr, "%s: no direct line: %s\n", program_invocation_short_name,
               why != nullptr ? why : "the server did not hand one out");
  return false;
}

double Round_Trip(BDirectLine& line, const BMessage& request, uint32 expected) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  if (line.Send(request) != B_OK) return -1;
  for (;;) {
    BMessage reply;
    if (line.Receive(&reply, 300'000'000) != B_OK) return -1;
    if (reply.what == expected) return std::chrono::duration<double>(Clock::now() - start).count();
    if (reply.what == protocol::kErrorReply) {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, reply.FindString(protocol::kCognfluxErr));
      return -1;
    }
  }
}

double Typed_Think(sd_bus* bus, const std::string& application, const std::vector<double>& inputs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The first negative `r` skips the remaining steps, so reporting and release happen once, at the
  // end.
  int r = sd_bus_message_new_method_call(bus, &call, protocol::kCognifluxBusName, protocol::kCognifluxPath,
                                         protocol::kCognifluxInterface, "Think");
  if (r >= 0) r = sd_bus_message_append(call, "si", application.c_str(), int32_t{0});
  // Sizes are in bytes here and in the read below, not in doubles.
  if (r >= 0) r = sd_bus_message_append_array(call, 'd', inputs.data(), inputs.size() * sizeof(double));
  // The timeout is in microseconds: 300 seconds.
  if (r >= 0) r = sd_bus_call(bus, call, 300'000'000, &error, &reply);
  const void* outputs = nullptr;
  size_t size = 0;
  // `outputs` points into `reply`, so it is valid only until the unref below.
  if (r >= 0) r = sd_bus_message_read_array(reply, 'd', &outputs, &size);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r < 0) {
    // `error` stays unset when a step before the call fails, hence the fallback texts.
    std::fprintf(stderr, "%s: Think: %s: %s\n", program_invocation_short_name,
                 error.name != nullptr ? error.name : "no answer", error.message != nullptr ? error.message : "");
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  // An empty output array also yields -1, with nothing printed.
  return r < 0 || size == 0 ? -1 : seconds;
}

}  // namespace bench
