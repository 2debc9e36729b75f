// BBusCall: one method call received by a typed bus object (platform/bus_object.h), as its hook sees it:
// who sent it, its arguments, and the way to answer it, at once or later from another thread.
//
// Every call is answered exactly once: with results (Reply), with a D-Bus error by name (ReplyError), or, when
// the hook neither answers nor takes it and when the last handle of a deferred call goes unanswered, with
// org.freedesktop.DBus.Error.Failed "<method> was not answered". The answer always leaves on the connection
// that received the call (the bus daemon routes a reply only from there): from another thread it is handed to
// the application's loop, which sends it in its next round; the caller's thread never waits for the loop.
//
// Thread rules: the hook gets the call on the loop thread. Defer() gives a handle that may be kept and used on
// any thread; the reading calls are safe on any thread, Reply and ReplyError on any thread at any time (the
// first one answers, a later one gets B_NOT_ALLOWED).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/bus_caller.h"
#include "platform/bus_value.h"
#include "platform/support_defs.h"

namespace platform_internal {
class BusOutbox;
struct BusCallAccess;
}  // namespace platform_internal

// Ours: what follows a call whose work goes on after the call is answered (a job object the call made), kept
// with the call so that whoever finishes the work finds it.
class BBusFollower {
 public:
  virtual ~BBusFollower() = default;
};

// The error a call gets when it is not answered.
inline constexpr const char* kNotAnsweredError = "org.freedesktop.DBus.Error.Failed";

class BBusCall : public std::enable_shared_from_this<BBusCall> {
 public:
  ~BBusCall();  // answers a deferred call that is still unanswered (see above)
  BBusCall(const BBusCall&) = delete;
  BBusCall& operator=(const BBusCall&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& Interface() const { return interface_; }
  const std::string& Member() const { return member_; }
  const std::string& Sender() const { return sender_; }  // the caller's unique bus name
  const std::vector<BBusValue>& Arguments() const { return arguments_; }
  // The argument at `index`, no value past the end.
  BBusValue ArgumentAt(int32 index) const;
  // Lets go of the arguments after the first `kept`, once what they hold is read and no one reads them again,
  // so that a call answered much later does not keep large ones (a learn's patterns): Arguments() then holds
  // only the kept ones and ArgumentAt gives no value past them. Call it where the call is used by one thread
  // alone (in the hook, before its handle goes to another thread).
  void Drop_Arguments(int32 kept = 0);

  // Who sent the call, for a method described with B_BUS_METHOD_CALLER_INFO: B_OK; the bus daemon's or the
  // sandbox file's failure otherwise (B_NAME_NOT_FOUND when the caller left the bus, B_BAD_VALUE or
  // B_PERMISSION_DENIED when its sandbox cannot be read, *why saying so); B_NO_INIT for another method.
  status_t GetCallerInfo(bus_caller_info* info, std::string* why = nullptr) const;

  // Answers with the method's results. B_BAD_TYPE when their types do not spell the method's out signature,
  // B_BAD_VALUE for a value that cannot travel (a string that is not UTF-8, say; the reason goes to *why),
  // with the call still unanswered in both cases; B_NOT_ALLOWED when it was answered already; B_NO_INIT
  // when the application's loop is gone.
  status_t Reply(std::vector<BBusValue> results = {}, std::string* why = nullptr);
  // Answers with the D-Bus error `name` (such as "org.example.Error.NotFound") and its text. B_BAD_VALUE for a
  // name that is not a valid error name or a text that is not UTF-8; otherwise as Reply.
  status_t ReplyError(const char* name, const std::string& text);
  // Takes the call to answer it later: the handle may go to another thread. Call it from the hook.
  std::shared_ptr<BBusCall> Defer();
  bool IsAnswered() const { return answered_.load(); }
  // Ours: the follower of the call (null: none). Set it on the loop thread before the handle goes to another
  // thread; read it on any thread.
  void SetFollower(std::shared_ptr<BBusFollower> follower) { follower_ = std::move(follower); }
  const std::shared_ptr<BBusFollower>& Follower() const { return follower_; }

 private:
  friend struct platform_internal::BusCallAccess;
  BBusCall() = default;
  status_t Answer(bool error, std::vector<BBusValue> results, std::string error_name, std::string text);

  std::shared_ptr<platform_internal::BusOutbox> outbox_;
  uint64 id_ = 0;  // the loop's key of the received message
  std::string path_;
  std::string interface_;
  std::string member_;
  std::string sender_;
  std::string out_signature_;
  std::vector<BBusValue> arguments_;
  status_t caller_status_ = B_NO_INIT;
  bus_caller_info caller_;
  std::string caller_why_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> deferred_{false};
  std::shared_ptr<BBusFollower> follower_;
};
