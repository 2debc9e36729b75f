// A learn on the server's typed interface, followed to its end: Learn answers at once with the job object
// (/org/cogniflux/Cogniflux1/learn/N), whose PropertiesChanged carry the progress of each reported pass and
// whose Finished carries the end (docs/dbus-api.md, learn jobs).
//
// The watch of the jobs' signals is added before Learn is called, and the job's State is read once its
// path is known, so that a learn that ends at once is not missed. The wait ends when the deadline passes,
// when the server's name leaves the bus before the job ended, and on SIGINT or SIGTERM: the first one calls
// the job's Cancel and waits up to kCancelGrace for its Finished ("Training cancelled"); a second one, or a
// server that does not take the cancel, ends the wait at once. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/typed_server.h"
#include "platform/bus_value.h"

namespace client {

// How long an interrupted learn waits for the server's end of it after the job's Cancel.
inline constexpr bigtime_t kCancelGrace = 5'000'000;

// One reported pass of a job: its figures as the job's properties give them.
struct JobProgress {
  std::uint32_t pass = 0;
  std::uint32_t learned = 0;
  std::uint32_t patterns = 0;
  double seconds = 0;
  std::optional<double> error;
};

// Calls Learn with `arguments` (application, settings, inputs, outputs) and follows its job until
// `deadline` (B_INFINITE_TIMEOUT for none), giving each change of its progress to `on_progress` (may be
// empty). Returns 0 with *result, the job's Finished (finished, failed or cancelled alike); otherwise
// complains and returns 1.
int Follow_Learn(TypedServer& server, const std::vector<BBusValue>& arguments, bigtime_t deadline,
                 const std::function<void(const JobProgress&)>& on_progress, BBusValue* result);

}  // namespace client
