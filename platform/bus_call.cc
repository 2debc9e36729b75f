/*
 * Carries a received method call from the loop to its hook and its answer back. The loop keeps the
 * sd-bus message under an id, while the BBusCall holds copies of its text plus that id, so other
 * threads never touch the message. Reply, ReplyError and the destructor all end in Answer, which
 * lets one answer through and posts it to the outbox; Send_Answer then runs with the loop, finds
 * the message by id, sends and releases it. keep_bus_call must therefore come before
 * make_bus_call.
 */
#include "platform/bus_call.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/bus_loop.h"
#include "platform/bus_value_codec.h"

namespace platform_internal {

// The one friend of BBusCall, through which the kit reaches its private constructor and fields.
struct BusCallAccess {
  static std::shared_ptr<BBusCall> Make(BusLoop& loop, uint64 id, std::vector<BBusValue> arguments,
                                        const char* out_signature) {
    std::shared_ptr<BBusCall> call(new BBusCall);
    call->outbox_ = loop.outbox;
    call->id_ = id;
    // With an id the loop does not hold, the text fields stay empty. sd-bus gives null for an
    // absent header field, which becomes "".
    if (auto it = loop.calls.find(id); it != loop.calls.end()) {
      sd_bus_message* m = it->second;
      auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
      call->path_ = text(sd_bus_message_get_path(m));
      call->interface_ = text(sd_bus_message_get_interface(m));
      call->member_ = text(sd_bus_message_get_member(m));
      call->sender_ = text(sd_bus_message_get_sender(m));
    }
    call->out_signature_ = out_signature != nullptr ? out_signature : "";
    call->arguments_ = std::move(arguments);
    return call;
  }
  static void SetCaller(BBusCall* call, status_t status, bus_caller_info info, std::string why) {
    call->caller_status_ = status;
    call->caller_ = std::move(info);
    call->caller_why_ = std::move(why);
  }
};

namespace {

// On the loop: sends the answer of call `id` and lets the message go. An answer that cannot be sent (too
// large for the bus, say) is replaced by an error, so that the caller is never left waiting.
void Send_Answer(BusLoop& loop, uint64 id, bool error, const std::vector<BBusValue>& results,
                 const std::string& out_signature, const std::string& error_name, const std::string& text) {
  auto it = loop.calls.find(id);
  if (it == loop.calls.end()) return;
  sd_bus_message* call = it->second;
  // From here the local pointer owns the reference that keep_bus_call took; the unref at the end
  // gives it back on every path.
  loop.calls.erase(it);
  // A caller that set the no-reply flag is sent nothing, but its message is still released.
  if (sd_bus_message_get_expect_reply(call) > 0) {
    int r = 0;
    if (error) {
      sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(error_name.c_str(), text.c_str());
      r = sd_bus_reply_method_error(call, &e);
    } else {
      sd_bus_message* reply = nullptr;
      r = sd_bus_message_new_method_return(call, &reply);
      if (r >= 0 && append_bus_values(reply, out_signature.c_str(), results) != B_OK) r = -EINVAL;
      if (r >= 0) r = sd_bus_send(loop.bus, reply, nullptr);
      sd_bus_message_unref(reply);
    }
    if (r < 0) {
      // Tells a caller whose answer was too big (LimitsExceeded) from one hit by any other
      // failure, such as results that do not fit the signature (-EINVAL, Failed).
      const char* name = r == -ENOBUFS || r == -EMSGSIZE ? SD_BUS_ERROR_LIMITS_EXCEEDED : SD_BUS_ERROR_FAILED;
      sd_bus_reply_method_errorf(call, name, "the answer of %s could not be sent: %s",
                                 sd_bus_message_get_member(call), std::strerror(-r));
    }
  }
  sd_bus_message_unref(call);
}

}  // namespace

uint64 keep_bus_call(BusLoop& loop, sd_bus_message* m) {
  uint64 id = loop.next_call++;
  // The extra reference keeps the message alive after its handler returns, until the answer is
  // sent.
  loop.calls.emplace(id, sd_bus_message_ref(m));
  return id;
}

std::shared_ptr<BBusCall> make_bus_call(BusLoop& loop, uint64 id, std::vector<BBusValue> arguments,
                                        const char* out_signature) {
  return BusCallAccess::Make(loop, id, std::move(arguments), out_signature);
}

void set_bus_caller(BBusCall* call, status_t status, bus_caller_info info, std::string why) {
  BusCallAccess::SetCaller(call, status, std::move(info), std::move(why));
}

}  // namespace platform_internal

BBusCall::~BBusCall() {
  // Runs when the last handle goes. Answer is usable here because it hands the loop values only,
  // never a pointer to this object.
  if (!answered_.load()) Answer(true, {}, kNotAnsweredError, member_ + " was not answered");
}

BBusValue BBusCall::ArgumentAt(int32 index) const {
  if (index < 0 || static_cast<size_t>(index) >= arguments_.size()) return BBusValue();
  return arguments_[static_cast<size_t>(index)];
}

void BBusCall::Drop_Arguments(int32 kept) {
  // Clamped at both ends: of three arguments, kept = 1 drops two, kept = 5 drops none and kept =
  // -1 drops all.
  const size_t keep = std::min(arguments_.size(), static_cast<size_t>(std::max(kept, 0)));
  arguments_.erase(arguments_.begin() + static_cast<std::ptrdiff_t>(keep), arguments_.end());  // frees their items
}

status_t BBusCall::GetCallerInfo(bus_caller_info* info, std::string* why) const {
  if (caller_status_ == B_OK) {
    *info = caller_;
  } else if (why != nullptr) {
    *why = caller_status_ == B_NO_INIT ? "the method does not ask who calls it" : caller_why_;
  }
  return caller_status_;
}

status_t BBusCall::Reply(std::vector<BBusValue> results, std::string* why) {
  std::string spelled;
  // The signatures are joined in order, so a string and a uint32 spell "su", which must equal the
  // out signature exactly.
  for (const BBusValue& value : results) spelled += value.Signature();
  if (spelled != out_signature_) {
    if (why != nullptr) *why = member_ + " answers \"" + out_signature_ + "\", not \"" + spelled + "\"";
    return B_BAD_TYPE;
  }
  // Checked before Answer, since marking the call answered cannot be undone; a refused value
  // leaves the hook free to reply again.
  for (const BBusValue& value : results) {
    status_t status = check_bus_value(value, why);
    if (status != B_OK) return status;
  }
  return Answer(false, std::move(results), "", "");
}

status_t BBusCall::ReplyError(const char* name, const std::string& text) {
  // D-Bus gives error names the same syntax as interface names, so the interface check serves for
  // both.
  if (name == nullptr || sd_bus_interface_name_is_valid(name) <= 0) return B_BAD_VALUE;
  if (check_bus_value(BBusValue::String(text)) != B_OK) return B_BAD_VALUE;
  return Answer(true, {}, name, text);
}

std::shared_ptr<BBusCall> BBusCall::Defer() {
  deferred_.store(true);
  return shared_from_this();
}

status_t BBusCall::Answer(bool error, std::vector<BBusValue> results, std::string error_name, std::string text) {
  // The exchange settles a race between threads: just one sees false and goes on to post.
  if (answered_.exchange(true)) return B_NOT_ALLOWED;
  if (!outbox_) return B_NO_INIT;
  // Everything is captured by value, as the BBusCall may be destroyed before the loop runs this.
  // B_OK from here means handed over, not yet sent.
  return outbox_->Post([id = id_, error, results = std::move(results), signature = out_signature_,
                        name = std::move(error_name), text = std::move(text)](platform_internal::BusLoop& loop) {
    platform_internal::Send_Answer(loop, id, error, results, signature, name, text);
  });
}
