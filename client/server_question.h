// Asking the server something its message loop answers at once, in the reply to the synchronous send (the
// cancel, status and network requests), as opposed to the learn and think requests, whose answer comes
// later as a message of its own (client/command_support.h, Exchange).
#pragma once

#include <string>

#include "client/commands.h"
#include "platform/message.h"

namespace client {

// Joins the bus under the options' signature and sends `request` to the server (started through the bus
// when it is installed and not running), waiting at most the
// options' timeout (or `default_timeout` seconds). An `owner_only` request goes to the server directly when
// this process owns the signature's name; when another `cogniflux` process holds it (a learn of the same
// signature), the request goes to that process, which passes it on (ClientApp, Is_Relayed_Request).
// Returns 0 with *reply, the server's answer other than 'boko'; or complains (the server's 'boko' text as
// the other subcommands print it) and returns the exit status. A `purpose` (what the answer is needed for)
// goes before the complaint about the request itself: "PURPOSE: no answer from the server in time
// (--timeout)"; joining the bus and reaching the server are complained of as by every subcommand.
int Ask_Server(const RequestOptions& options, double default_timeout, bool owner_only, BMessage* request,
               BMessage* reply, const std::string& purpose = std::string());

}  // namespace client
