// The requests `cogniflux` still sends through the message envelope, because the typed interface has no
// counterpart: the status request 'stat' (the uptime, the data directory, the direct lines and the running
// learns with their tokens), the cancel of one learn by its request token ('cncl' with "request_token"), and
// the quit request. The server's loop answers each at once, in the reply to the synchronous send. Main
// thread.
#pragma once

#include <string>

#include "client/commands.h"
#include "platform/message.h"

namespace client {

// Joins the bus, reaches the server (started through the bus when it is installed and not running) and
// sends `request` to its envelope, waiting at most the options' timeout (or `default_timeout` seconds). An
// `owner_only` request (one the server answers only to the owner of the signature's name) is sent while this
// process holds that name, which it takes for the send. Returns 0 with *reply, the server's answer other than
// 'boko'; or complains (the server's 'boko' text as the other subcommands print it) and returns the exit
// status. A `purpose` goes before the complaint about the request itself.
int Ask_Envelope(const RequestOptions& options, double default_timeout, bool owner_only, BMessage* request,
                 BMessage* reply, const std::string& purpose = std::string());

}  // namespace client
