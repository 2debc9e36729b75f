// The learn request of a typed Learn or LearnAndWait (protocol/cogniflux1_interface.h): its settings (a{sv})
// and vectors (ad, ad) written as the envelope's learn request is, so that the learn reader
// (protocol/learn_request.h) checks them as it checks the envelope's; with the settings key "data" (a sealed
// memfd) its bytes mapped and attached to the request in place of the vectors. The typed interface's door
// (server/requests/typed_calls.h) makes a Learn's request with it.
//
// Pure but for mapping a descriptor; thread-safe.
#pragma once

#include <string>

#include "platform/bus_value.h"
#include "platform/message.h"

// The learn request for `application` of `settings`, `inputs` and `outputs`; `with_progress` asks for the
// progress reports a job follows. False with the text of an InvalidArgument naming the settings key or the
// argument when they cannot make a request: an unknown, repeated, missing or mistyped key, a layer past
// 2147483647 neurons, an annotation key that is empty or holds '=', vectors that are no whole number of the
// layers' widths, "data" with vectors, or "data" that is no sealed memfd. Every other check is the learn
// reader's. The patterns of `inputs` and `outputs` are written into *request from where they lie, with no copy
// on the way; the request's message is their only new copy.
bool Typed_Learn_Request(const std::string& application, const BBusValue& settings, const BBusValue& inputs,
                         const BBusValue& outputs, bool with_progress, BMessage* request, std::string* error);
