#include "platform/messenger.h"

#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/bus_connection.h"
#include "platform/bus_name.h"
#include "platform/message_codec.h"
#include "platform/mutex.h"

namespace {

status_t Resolve(const std::string& bus_name, team_id team, std::string* destination, team_id* found_team) {
  sd_bus* bus = nullptr;
  status_t status = platform_internal::thread_bus(&bus);
  if (status != B_OK) return status;
  if (team == -1) {
    status = platform_internal::name_owner(bus, bus_name, destination);
    if (status != B_OK) return status;
    pid_t pid = -1;
    if (platform_internal::connection_pid(bus, *destination, &pid) == B_OK) *found_team = pid;
    return B_OK;
  }
  std::vector<std::string> owners;
  status = platform_internal::list_queued_owners(bus, bus_name, &owners);
  if (status != B_OK) return status;
  for (const std::string& owner : owners) {
    pid_t pid = -1;
    if (platform_internal::connection_pid(bus, owner, &pid) == B_OK && pid == team) {
      *destination = owner;
      *found_team = team;
      return B_OK;
    }
  }
  return B_BAD_TEAM_ID;
}

// The record of primary owners: bus name -> the owner's unique name and team, while a loop follows changes.
struct Owner {
  std::string destination;
  team_id team = -1;
  uint64 entry = 0;  // told apart from every entry before it
};

struct OwnerRecord {
  BMutex mutex;
  int followers GUARDED_BY(mutex) = 0;
  // Counts the changes seen, so that an answer asked before a change is not recorded.
  uint64 changes GUARDED_BY(mutex) = 0;
  uint64 last_entry GUARDED_BY(mutex) = 0;
  std::unordered_map<std::string, Owner> owners GUARDED_BY(mutex);  // while followers > 0
  // The lines' watches by name, until the name's next change; while followers > 0.
  std::unordered_map<std::string, std::vector<std::weak_ptr<platform_internal::OwnerWatch>>> watches GUARDED_BY(mutex);
};

OwnerRecord& Owners() {
  static OwnerRecord record;
  return record;
}

// Empties the record.
void Forget_All(OwnerRecord& record) REQUIRES(record.mutex) {
  record.owners.clear();
  ++record.changes;
}

}  // namespace

namespace platform_internal {

void start_following_owners() {
  OwnerRecord& record = Owners();
  BMutexLocker lock(record.mutex);
  ++record.followers;
  Forget_All(record);  // an owner recorded before this loop followed may have changed unseen
}

void stop_following_owners() {
  OwnerRecord& record = Owners();
  BMutexLocker lock(record.mutex);
  --record.followers;
  Forget_All(record);  // the other loops, if any, did not all see what this one saw
  // Nothing follows the names any more: the watches lapse, untold.
  if (record.followers == 0) record.watches.clear();
}

void owner_changed(const char* bus_name) {
  OwnerRecord& record = Owners();
  BMutexLocker lock(record.mutex);
  record.owners.erase(bus_name);
  ++record.changes;
  auto found = record.watches.find(bus_name);
  if (found == record.watches.end()) return;
  for (const std::weak_ptr<OwnerWatch>& weak : found->second) {
    if (const std::shared_ptr<OwnerWatch> watch = weak.lock()) watch->Tell();
  }
  record.watches.erase(found);
}

OwnerWatch::OwnerWatch() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

OwnerWatch::~OwnerWatch() {
  if (fd_ >= 0) close(fd_);
}

void OwnerWatch::Tell() {
  changed_.store(true, std::memory_order_release);
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // One write cannot fill the counter; the flag is set whatever becomes of it.
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

status_t watch_owner(const std::string& bus_name, const std::shared_ptr<OwnerWatch>& watch) {
  OwnerRecord& record = Owners();
  BMutexLocker lock(record.mutex);
  if (record.followers == 0) return B_NO_INIT;
  std::vector<std::weak_ptr<OwnerWatch>>& watches = record.watches[bus_name];
  // The watches of lines already gone go now, so that a name's list stays as long as its open lines.
  std::erase_if(watches, [](const std::weak_ptr<OwnerWatch>& weak) { return weak.expired(); });
  watches.push_back(watch);
  return B_OK;
}

}  // namespace platform_internal

// The pending call of a BDelivery: its sd-bus slot, and the delivery to tell when the answer comes.
struct BDelivery::Call {
  BDelivery* delivery = nullptr;
  sd_bus_slot* slot = nullptr;

  static int OnAnswer(sd_bus_message* answer, void* userdata, sd_bus_error* /*error*/) {
    Call* call = static_cast<Call*>(userdata);
    BDelivery* delivery = call->delivery;
    delivery->state_ = sd_bus_message_is_method_error(answer, nullptr) > 0 ? State::kFailed : State::kAnswered;
    delivery->call_ = nullptr;
    sd_bus_slot_unref(call->slot);  // sd-bus keeps the slot alive until this callback returns
    delete call;
    return 1;
  }
};

BDelivery::~BDelivery() {
  if (call_ == nullptr) return;
  sd_bus_slot_unref(call_->slot);  // the answer, if it ever comes, is dropped
  delete call_;
}

BDelivery::State BDelivery::Poll() {
  if (state_ != State::kPending) return state_;
  sd_bus* bus = nullptr;
  if (platform_internal::thread_bus(&bus) != B_OK) {
    state_ = State::kFailed;
    return state_;
  }
  int r = 0;
  while (state_ == State::kPending && (r = sd_bus_process(bus, nullptr)) > 0) {
  }
  if (state_ == State::kPending && r < 0) state_ = State::kFailed;
  return state_;
}

BMessenger::BMessenger() = default;

BMessenger::BMessenger(const char* signature, team_id team, status_t* result) {
  status_t status = bus_name_for_signature(signature, &bus_name_);
  if (status == B_OK) status = Resolve(bus_name_, team, &destination_, &team_);
  if (status != B_OK) destination_.clear();
  if (result != nullptr) *result = status;
}

BMessenger::~BMessenger() = default;

BMessenger BMessenger::ForPrimaryOwner(const char* signature, status_t* result) {
  BMessenger messenger;
  status_t status = bus_name_for_signature(signature, &messenger.bus_name_);
  OwnerRecord& record = Owners();
  uint64 changes = 0;
  if (status == B_OK) {
    BMutexLocker lock(record.mutex);
    if (auto found = record.owners.find(messenger.bus_name_); found != record.owners.end()) {
      messenger.destination_ = found->second.destination;
      messenger.team_ = found->second.team;
      messenger.recorded_ = found->second.entry;
      if (result != nullptr) *result = B_OK;
      return messenger;
    }
    changes = record.changes;
  }
  if (status == B_OK) status = Resolve(messenger.bus_name_, -1, &messenger.destination_, &messenger.team_);
  if (status != B_OK) {
    messenger.destination_.clear();
  } else {
    BMutexLocker lock(record.mutex);
    // Recorded only when no change was seen while the bus was asked: the answer may be older than the change.
    if (record.followers > 0 && record.changes == changes) {
      messenger.recorded_ = ++record.last_entry;
      record.owners[messenger.bus_name_] = Owner{messenger.destination_, messenger.team_, messenger.recorded_};
    }
  }
  if (result != nullptr) *result = status;
  return messenger;
}

bool BMessenger::IsValid() const {
  if (destination_.empty()) return false;
  sd_bus* bus = nullptr;
  std::vector<std::string> owners;
  return platform_internal::thread_bus(&bus) == B_OK &&
         platform_internal::list_queued_owners(bus, bus_name_, &owners) == B_OK &&
         std::find(owners.begin(), owners.end(), destination_) != owners.end();
}

bool BMessenger::IsValidSinceRecorded() const {
  if (recorded_ != 0) {
    OwnerRecord& record = Owners();
    BMutexLocker lock(record.mutex);
    auto found = record.owners.find(bus_name_);
    if (found != record.owners.end() && found->second.entry == recorded_) return true;
  }
  return IsValid();
}

status_t BMessenger::SendMessage(BMessage* message, BHandler* replyTo, bigtime_t timeout) const {
  (void)replyTo;
  if (message == nullptr) return B_BAD_VALUE;
  return Send(*message, nullptr, timeout);
}

status_t BMessenger::SendMessage(uint32 command, BHandler* replyTo) const {
  BMessage message(command);
  return SendMessage(&message, replyTo);
}

status_t BMessenger::SendMessage(BMessage* message, BMessage* reply, bigtime_t deliveryTimeout,
                                 bigtime_t replyTimeout) const {
  if (message == nullptr || reply == nullptr) return B_BAD_VALUE;
  // The write to the bus happens at once; what can take long is the reply. So the reply time-out sets the
  // limit, lengthened by a finite delivery time-out.
  bigtime_t timeout = B_INFINITE_TIMEOUT;
  if (replyTimeout != B_INFINITE_TIMEOUT) {
    timeout = std::max<bigtime_t>(replyTimeout, 0);
    if (deliveryTimeout > 0 && deliveryTimeout != B_INFINITE_TIMEOUT) {
      timeout = deliveryTimeout < B_INFINITE_TIMEOUT - timeout ? timeout + deliveryTimeout : B_INFINITE_TIMEOUT;
    }
  }
  return Send(*message, reply, timeout);
}

status_t BMessenger::SendTracked(BMessage* message, BDelivery* delivery) const {
  if (message == nullptr || delivery == nullptr) return B_BAD_VALUE;
  if (delivery->Poll() == BDelivery::State::kPending) return B_BUSY;
  if (destination_.empty()) return B_NO_INIT;
  if (message->WireSize() > kMaxWireArraySize) return B_MESSAGE_TOO_LARGE;
  sd_bus* bus = nullptr;
  status_t status = platform_internal::thread_bus(&bus);
  if (status != B_OK) return status;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, destination_.c_str(), kMessengerPath, kMessengerInterface,
                                         kDeliverMethod);
  status = r < 0 ? platform_internal::status_from_bus(r) : B_OK;
  if (status == B_OK) status = platform_internal::append_wire_message(call, *message);
  if (status == B_OK) {
    auto pending = std::make_unique<BDelivery::Call>();
    pending->delivery = delivery;
    // No time-out of our own: the answer comes when the target has handled the message, however long it
    // takes; a target that leaves the bus makes the bus answer with an error.
    r = sd_bus_call_async(bus, &pending->slot, call, BDelivery::Call::OnAnswer, pending.get(), UINT64_MAX);
    if (r >= 0) r = sd_bus_flush(bus);
    status = r < 0 ? platform_internal::status_from_bus(r) : B_OK;
    if (status == B_OK) {
      delivery->call_ = pending.release();
      delivery->state_ = BDelivery::State::kPending;
    } else {
      sd_bus_slot_unref(pending->slot);
      delivery->state_ = BDelivery::State::kFailed;
    }
  }
  sd_bus_message_unref(call);
  return status;
}

namespace {

// A method call to `destination` with `message` that waits up to `timeout` for its answer, a message in
// *reply; with `fd`, the answer also holds an array of at most one descriptor, a copy of which goes to *fd
// (-1 when the array is empty).
status_t Call(const std::string& destination, const char* method, const BMessage& message, bigtime_t timeout,
              BMessage* reply, int* fd) {
  sd_bus* bus = nullptr;
  status_t status = platform_internal::thread_bus(&bus);
  if (status != B_OK) return status;
  sd_bus_message* call = nullptr;
  sd_bus_message* answer = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, destination.c_str(), kMessengerPath, kMessengerInterface, method);
  status = r < 0 ? platform_internal::status_from_bus(r) : B_OK;
  if (status == B_OK) status = platform_internal::append_wire_message(call, message);
  if (status == B_OK && reply == nullptr) {
    r = sd_bus_message_set_expect_reply(call, 0);
    if (r >= 0) r = sd_bus_send(bus, call, nullptr);
    if (r >= 0) r = sd_bus_flush(bus);
    status = r < 0 ? platform_internal::status_from_bus(r) : B_OK;
  } else if (status == B_OK) {
    // sd-bus reads 0 as "its default" and UINT64_MAX as "no limit".
    uint64_t usec = timeout == B_INFINITE_TIMEOUT ? UINT64_MAX : static_cast<uint64_t>(std::max<bigtime_t>(timeout, 1));
    r = sd_bus_call(bus, call, usec, &error, &answer);
    if (r < 0) {
      status = platform_internal::status_from_bus(r, &error);
    } else {
      WireMessage wire;
      const char* signature = fd != nullptr ? kOpenLineAnswerSignature : kDeliverSignature;
      status = platform_internal::read_wire_message(answer, &wire, signature) == B_OK &&
                       decode_wire_message(wire, reply) == B_OK
                   ? B_OK
                   : B_BAD_REPLY;
      if (status == B_OK && fd != nullptr) status = platform_internal::read_line_descriptor(answer, fd);
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(answer);
  sd_bus_message_unref(call);
  return status;
}

}  // namespace

status_t BMessenger::Send(const BMessage& message, BMessage* reply, bigtime_t timeout) const {
  if (destination_.empty()) return B_NO_INIT;
  if (message.WireSize() > kMaxWireArraySize) return B_MESSAGE_TOO_LARGE;
  // The loop that would have to answer is the one waiting here.
  if (reply != nullptr && platform_internal::is_loop_of_this_thread(destination_)) return B_WOULD_BLOCK;
  return Call(destination_, kDeliverMethod, message, timeout, reply, nullptr);
}

status_t BMessenger::OpenLine(const BMessage& request, BMessage* answer, std::shared_ptr<BDirectLine>* line,
                              bigtime_t timeout) const {
  if (answer == nullptr || line == nullptr) return B_BAD_VALUE;
  if (destination_.empty()) return B_NO_INIT;
  if (request.WireSize() > kMaxWireArraySize) return B_MESSAGE_TOO_LARGE;
  if (platform_internal::is_loop_of_this_thread(destination_)) return B_WOULD_BLOCK;
  int fd = -1;
  const status_t status = Call(destination_, kOpenLineMethod, request, timeout, answer, &fd);
  line->reset();
  if (status == B_OK && fd >= 0) *line = std::make_shared<BDirectLine>(fd, team_);
  return status;
}

status_t open_thread_bus_connection() {
  sd_bus* bus = nullptr;
  return platform_internal::thread_bus(&bus);
}
