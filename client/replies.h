// Reading the server's replies: the learn reply 'leok', the think reply 'thok' and the error reply 'boko'.
//
// The readers check what they rely on (field types and item counts) and say what is wrong with a reply
// that does not hold it, so a broken or foreign reply is reported, never misread. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/think_table.h"
#include "platform/message.h"

namespace client {

// What a learn reply tells besides "OK": present when the server sends them.
struct LearnOutcome {
  std::optional<std::int32_t> passes;     // passes trained
  std::optional<std::int32_t> unlearned;  // patterns not learned in the last pass
};

bool Read_Learn_Reply(const BMessage& reply, LearnOutcome* outcome, std::string* error);
bool Read_Think_Reply(const BMessage& reply, ThinkResult* result, std::string* error);

// The text of an error reply ("CognfluxErr"), or a note that it has none.
std::string Error_Reply_Text(const BMessage& reply);

// What `cogniflux learn` prints on success: "OK", then "passes: N" and "unlearned: M" when known, each on
// a line of its own.
std::string Format_Learn_Outcome(const LearnOutcome& outcome);

}  // namespace client
