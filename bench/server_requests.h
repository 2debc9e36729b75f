// The requests the server benchmarks send, and their timed round trip to the final reply.
//
// Thread rules: plain functions; a messenger and a client are used by one thread at a time.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/direct_line.h"
#include "platform/message.h"
#include "platform/messenger.h"
#include "tests/server/reply_collector.h"

namespace bench {

// Adds `values` to the field `name`, one 'DBLE' item of `width` doubles per vector.
void Add_Vectors(BMessage* m, const char* name, const std::vector<double>& values, int width);
// A think request of `signature` on `inputs` (vectors of `width`), packed, as the command line sends it.
BMessage Think_Request(const std::string& signature, const std::vector<double>& inputs, int width);
// Sends `request` and waits for the reply `expected`, skipping the others; the seconds it took, or -1 on an
// error reply (its text goes to standard error) or a time-out.
double Round_Trip(BMessenger& messenger, test_support::ReplyCollector& client, const BMessage& request,
                  uint32 expected);

// Asks the server for a direct line for `signature`; false (the reason on standard error) when refused.
bool Open_Line(BMessenger& messenger, const std::string& signature, std::shared_ptr<BDirectLine>* line);
// As Round_Trip, on a direct line.
double Round_Trip(BDirectLine& line, const BMessage& request, uint32 expected);

// Calls the typed interface's Think (org.cogniflux.Cogniflux1) of `application`'s generation 0 on `inputs`
// (whole vectors, flat) over `bus`, a connection of the calling thread's, and reads the outputs: the seconds
// from building the call to the outputs read, or -1 on a D-Bus error (its name and text go to standard error).
double Typed_Think(sd_bus* bus, const std::string& application, const std::vector<double>& inputs);

}  // namespace bench
