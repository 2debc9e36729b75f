// The names under which applications meet on the session bus.
//
// An application with signature S owns the well-known bus name "org.cogniflux.sig.s" + E(S), where E keeps
// the ASCII letters and digits of S and writes every other byte as '_' followed by two lower-case hex digits:
// "application/x-vnd.Varlen_Cogniflux" -> "org.cogniflux.sig.sapplication_2fx_2dvnd_2eVarlen_5fCogniflux".
// The encoding is one-to-one, and its output is always a valid bus name element. Pure functions, thread-safe.
#pragma once

#include <string>

#include "platform/support_defs.h"

// Where and how a message is delivered to an application (see docs/protocol.md, "Transport").
inline constexpr const char* kBusNamePrefix = "org.cogniflux.sig.s";
inline constexpr const char* kMessengerPath = "/";
inline constexpr const char* kMessengerInterface = "org.cogniflux.Messenger";
inline constexpr const char* kDeliverMethod = "Deliver";
inline constexpr const char* kDeliverSignature = "ua(suaay)";  // in and out
// The request for a direct line: a message in, a message and no descriptor or one descriptor out.
inline constexpr const char* kOpenLineMethod = "OpenLine";
inline constexpr const char* kOpenLineAnswerSignature = "ua(suaay)ah";
// The D-Bus error of a Deliver call whose items do not fit their type codes.
inline constexpr const char* kMalformedMessageError = "org.cogniflux.Error.MalformedMessage";
// The longest bus name the bus accepts.
inline constexpr size_t kMaxBusNameLength = 255;

// Sets *name to the bus name of `signature`. B_BAD_SIGNATURE for a null or empty signature, or one whose
// name would pass 255 characters; *why (if given) then says so in one sentence.
status_t bus_name_for_signature(const char* signature, std::string* name, std::string* why = nullptr);
