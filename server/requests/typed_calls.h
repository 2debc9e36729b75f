// The typed interface's calls (protocol/cogniflux1_interface.h) as requests of the table: the door's half
// builds the request BMessage of a call from its typed arguments, so that the protocol/ readers check them as
// they check the envelope's (Learn and LearnAndWait write the envelope's learn request of their settings and
// vectors); the reply route's half turns the handler's reply ('thok', 'lsok', 'exok', 'imok',
// 'rmok', 'cnok', or 'boko') into the call's typed results or its D-Bus error (protocol::Error_Name_For).
// A request made from a call knows it (BMessage::ReceivedFrom); no handler knows which door a request came by.
//
// Thread rules: Make_Typed_Request on the loop thread (in the call's hook); Answer_Typed_Call on any thread
// (the call is deferred); the announcements on any thread.
#pragma once

#include <string>

#include "platform/bus_call.h"
#include "platform/message.h"
#include "server/requests/server_parts.h"

// The request of `call`, a call of the server object's interface, for the application `*signature` (its first
// argument). False with the text of an InvalidArgument when an argument cannot make a request at all (an
// import that is neither an export file nor a network file); every other check is the readers'.
bool Make_Typed_Request(const BBusCall& call, BMessage* request, std::string* error);

// The application a call names: its first argument, or for a job's Cancel the job's application.
std::string Typed_Call_Application(const BBusCall& call);

// A worker begins to serve the request made from `call`: a Learn's job is "running" from now on.
void Typed_Call_Started(const BBusCall& call);
// A progress report ('lepr') of the learn made from `call`: a Learn's job takes its figures; nothing else.
void Report_Typed_Progress(const BBusCall& call, const BMessage& progress);

// Answers `call` with what `reply`, the server's reply to the request made from it, says; a Learn's call,
// answered already with its job, finishes the job instead (server/requests/learn_jobs.h). `parts` (may be
// null) gives the store for the answers that describe a stored network. Returns the answer's status.
status_t Answer_Typed_Call(BBusCall& call, const BMessage& reply, ServerParts* parts);

// NetworkStored with the info of the newest network of `signature`, NetworkRemoved with `generation`, on
// parts.typed_object when the server serves one.
void Announce_Network_Stored(ServerParts& parts, const std::string& signature);
void Announce_Network_Removed(ServerParts& parts, const std::string& signature, int32 generation);
