#include "platform/application.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "platform/bus_connection.h"
#include "platform/bus_loop.h"
#include "platform/bus_name.h"
#include "platform/errors.h"
#include "platform/message_codec.h"
#include "platform/messenger.h"
#include "platform/mutex.h"
#include "platform/os.h"

using platform_internal::MessageSource;
using platform_internal::ReplyContext;

namespace {
BMutex g_be_app_mutex;  // guards be_app against applications made and destroyed on several threads
}  // namespace

BApplication* be_app GUARDED_BY(g_be_app_mutex) = nullptr;

namespace {

// SIGTERM and SIGINT while be_app runs: the handler only sets the flag and wakes the loop.
std::atomic<bool> g_quit_signal{false};
std::atomic<int> g_signal_wake_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void OnQuitSignal(int) {
  int saved_errno = errno;
  g_quit_signal.store(true);
  int fd = g_signal_wake_fd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
  errno = saved_errno;
}

constexpr int kBusMessagesPerRound = 64;

void Wake(int fd) {
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

// The answer path of one received synchronous Deliver call.
class BusReply : public ReplyContext {
 public:
  BusReply(sd_bus* bus, sd_bus_message* call) : bus_(bus), call_(sd_bus_message_ref(call)) {}
  ~BusReply() override { sd_bus_message_unref(call_); }

  status_t Reply(const BMessage& reply) override {
    sd_bus_message* answer = nullptr;
    int r = sd_bus_message_new_method_return(call_, &answer);
    status_t status = r < 0 ? platform_internal::status_from_bus(r) : B_OK;
    if (status == B_OK) status = platform_internal::append_wire_message(answer, reply);
    if (status == B_OK) {
      r = sd_bus_send(bus_, answer, nullptr);
      status = r < 0 ? platform_internal::status_from_bus(r) : B_OK;
    }
    sd_bus_message_unref(answer);
    if (status == B_OK) replied_ = true;
    return status;
  }
  bool Waiting() const override { return !replied_; }
  bool OnReplyThread() const override { return std::this_thread::get_id() == thread_; }

 private:
  sd_bus* bus_;
  sd_bus_message* call_;
  std::thread::id thread_ = std::this_thread::get_id();  // made on the loop thread while it handles the call
  bool replied_ = false;
};

// The sender of one received Deliver call: its unique bus name, and its team once the bus daemon told it.
class BusSource : public MessageSource {
 public:
  explicit BusSource(const char* unique_name) : unique_name_(unique_name) {}

  team_id Team() const override {
    team_id known = team_.load(std::memory_order_acquire);
    if (known >= 0) return known;
    // Asked only when a handler wants it, so that other messages cost no call to the bus daemon.
    sd_bus* bus = nullptr;
    status_t status = platform_internal::thread_bus(&bus);
    pid_t pid = 0;
    if (status == B_OK) status = platform_internal::connection_pid(bus, unique_name_, &pid);
    if (status != B_OK) return status;
    team_.store(static_cast<team_id>(pid), std::memory_order_release);
    return static_cast<team_id>(pid);
  }

 private:
  const std::string unique_name_;
  mutable std::atomic<team_id> team_{B_ERROR};
};

// A change of owner of a signature's name, read by the loop in its turn among the calls that came with it.
int OnOwnerChanged(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  const char* name = nullptr;
  if (sd_bus_message_read(m, "s", &name) >= 0) platform_internal::owner_changed(name);
  return 0;
}

// While the loop runs, the process's record of owners follows the bus through this loop's connection: the
// bus sends a change to it before any message sent after the change, so a message the loop hands on never
// meets an owner recorded from before a change that came ahead of it.
class OwnerFollowing {
 public:
  explicit OwnerFollowing(sd_bus* bus) {
    if (sd_bus_add_match(bus, &slot_, platform_internal::kOwnerChangesMatch, OnOwnerChanged, nullptr) < 0) {
      slot_ = nullptr;  // not followed: the messengers ask the bus, as without a loop
      return;
    }
    platform_internal::start_following_owners();
  }
  ~OwnerFollowing() {
    if (slot_ == nullptr) return;
    platform_internal::stop_following_owners();
    sd_bus_slot_unref(slot_);
  }
  OwnerFollowing(const OwnerFollowing&) = delete;
  OwnerFollowing& operator=(const OwnerFollowing&) = delete;

 private:
  sd_bus_slot* slot_ = nullptr;
};

}  // namespace

struct BApplication::Loop {
  BApplication* app = nullptr;
  sd_bus* bus = nullptr;
  sd_bus_slot* object = nullptr;
  std::string bus_name;
  std::vector<std::string> requested_names;  // RequestName's, owned or queued for
  std::string unique_name;
  int wake_fd = -1;  // eventfd: posted messages, Quit, signals
  std::atomic<bool> quit{false};
  std::atomic<bigtime_t> pulse_rate{0};
  BMutex queue_mutex;
  std::deque<BMessage> queue GUARDED_BY(queue_mutex);
  // An exception thrown by a hook while sd-bus called us: it must not cross sd-bus's C frames, so it is
  // kept here and thrown again by Run once sd_bus_process has returned. Loop thread only.
  std::exception_ptr hook_exception;
  // The typed objects' part (platform/bus_loop.h): calls waiting for their answer, and the outbox.
  platform_internal::BusLoop typed;

  ~Loop() {
    if (typed.outbox) typed.outbox->Close();
    for (auto& [id, call] : typed.calls) sd_bus_message_unref(call);
    sd_bus_slot_unref(object);
    sd_bus_flush_close_unref(bus);
    if (wake_fd >= 0) close(wake_fd);
  }

  static int OnDeliver(sd_bus_message* call, void* userdata, sd_bus_error* error);
  static int OnOpenLine(sd_bus_message* call, void* userdata, sd_bus_error* error);
};

namespace {

// The message of a received call, with its sender: false (and *error set) when it is malformed.
// A message too large for the memory left is refused with the bus's NoMemory error: what it would take grows
// with its items, and no exception may cross sd-bus's C frames.
bool Read_Call(sd_bus_message* call, BMessage* message, sd_bus_error* error, int* refusal) {
  try {
    WireMessage wire;
    std::string why;
    if (platform_internal::read_wire_message(call, &wire) != B_OK) {
      *refusal = sd_bus_error_set(error, kMalformedMessageError, "the message body cannot be read");
      return false;
    }
    if (decode_wire_message(std::move(wire), message, &why) != B_OK) {
      *refusal = sd_bus_error_set(error, kMalformedMessageError, why.c_str());
      return false;
    }
  } catch (const std::bad_alloc&) {
    *message = BMessage();
    *refusal = sd_bus_error_set(error, SD_BUS_ERROR_NO_MEMORY, "the message does not fit in the memory left");
    return false;
  }
  if (const char* sender = sd_bus_message_get_sender(call); sender != nullptr) {
    platform_internal::AttachSource(message, std::make_shared<BusSource>(sender));
  }
  return true;
}

}  // namespace

int BApplication::Loop::OnDeliver(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  Loop* loop = static_cast<Loop*>(userdata);
  BMessage message;
  int refusal = 0;
  if (!Read_Call(call, &message, error, &refusal)) return refusal;
  if (sd_bus_message_get_expect_reply(call) > 0) {
    platform_internal::AttachReplyContext(&message, std::make_unique<BusReply>(loop->bus, call));
  }
  try {
    loop->app->DispatchMessage(&message);
  } catch (...) {
    loop->hook_exception = std::current_exception();
  }
  if (message.IsSourceWaiting()) message.SendReply(B_NO_REPLY);
  return 1;
}

int BApplication::Loop::OnOpenLine(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  Loop* loop = static_cast<Loop*>(userdata);
  BMessage request;
  int refusal = 0;
  if (!Read_Call(call, &request, error, &refusal)) return refusal;
  BMessage answer;
  int fd = -1;
  try {
    loop->app->LineRequested(&request, &answer, &fd);
  } catch (...) {
    loop->hook_exception = std::current_exception();
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  status_t status = r < 0 ? platform_internal::status_from_bus(r) : B_OK;
  if (status == B_OK) status = platform_internal::append_wire_message(reply, answer);
  if (status == B_OK) status = platform_internal::append_line_descriptor(reply, fd);
  if (status == B_OK) r = sd_bus_send(loop->bus, reply, nullptr);
  sd_bus_message_unref(reply);
  if (fd >= 0) close(fd);  // the message holds its own copy
  if (status != B_OK || r < 0) return sd_bus_error_set(error, kMalformedMessageError, "the answer cannot be sent");
  return 1;
}

BApplication::BApplication(const char* signature, status_t* error)
    : signature_(signature != nullptr ? signature : ""), loop_(std::make_unique<Loop>()) {
  loop_->app = this;
  {
    BMutexLocker lock(g_be_app_mutex);
    if (be_app == nullptr) be_app = this;
  }
  auto finish = [this, error](status_t status) {
    init_status_ = status;
    if (error != nullptr) *error = status;
  };
  std::string why;
  if (bus_name_for_signature(signature, &loop_->bus_name, &why) != B_OK) {
    std::fprintf(stderr, "cogniflux: %s\n", why.c_str());
    finish(B_BAD_SIGNATURE);
    return;
  }
  loop_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop_->wake_fd < 0) {
    finish(status_from_errno(errno));
    return;
  }
  status_t status = platform_internal::open_session_bus(&loop_->bus);
  if (status != B_OK) {
    finish(status);
    return;
  }
  loop_->typed.bus = loop_->bus;
  loop_->typed.outbox = std::make_shared<platform_internal::BusOutbox>(&loop_->typed, loop_->wake_fd);
  const char* unique = nullptr;
  sd_bus_get_unique_name(loop_->bus, &unique);
  loop_->unique_name = unique != nullptr ? unique : "";
  static const sd_bus_vtable kMessengerVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD(kDeliverMethod, kDeliverSignature, kDeliverSignature, Loop::OnDeliver, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD(kOpenLineMethod, kDeliverSignature, kOpenLineAnswerSignature, Loop::OnOpenLine,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  int r = sd_bus_add_object_vtable(loop_->bus, &loop_->object, kMessengerPath, kMessengerInterface, kMessengerVtable,
                                   loop_.get());
  if (r < 0) {
    finish(platform_internal::status_from_bus(r));
    return;
  }
  // Queue behind an owner that is already there rather than fail; never take the name from it.
  r = sd_bus_request_name(loop_->bus, loop_->bus_name.c_str(), SD_BUS_NAME_QUEUE);
  if (r < 0) {
    finish(platform_internal::status_from_bus(r));
    return;
  }
  finish(B_OK);
}

BApplication::~BApplication() {
  {
    BMutexLocker lock(g_be_app_mutex);
    if (be_app == this) be_app = nullptr;
  }
  loop_.reset();  // closing the connection releases the name
}

status_t BApplication::InitCheck() const { return init_status_; }

const char* BApplication::Signature() const { return signature_.c_str(); }

bool BApplication::IsPrimary() const {
  if (init_status_ != B_OK) return false;
  sd_bus* bus = nullptr;
  std::string owner;
  return platform_internal::thread_bus(&bus) == B_OK &&
         platform_internal::name_owner(bus, loop_->bus_name, &owner) == B_OK && owner == loop_->unique_name;
}

namespace {

struct PrimaryWatch {
  const std::string* unique_name;
  bool primary = false;
};

int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  PrimaryWatch* watch = static_cast<PrimaryWatch*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && *watch->unique_name == new_owner) {
    watch->primary = true;
  }
  return 0;
}

}  // namespace

status_t BApplication::WaitUntilPrimary(bigtime_t timeout) {
  if (init_status_ != B_OK) return B_NO_INIT;
  const bigtime_t deadline =
      timeout == B_INFINITE_TIMEOUT || timeout > B_INFINITE_TIMEOUT - system_time() ? B_INFINITE_TIMEOUT
                                                                                     : system_time() + timeout;
  // A connection of its own for the wait, so that it works on any thread, while the loop runs or not.
  sd_bus* bus = nullptr;
  status_t status = platform_internal::open_session_bus(&bus);
  if (status != B_OK) return status;
  PrimaryWatch watch{&loop_->unique_name};
  std::string match =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" +
      loop_->bus_name + "'";  // the bus name holds only letters, digits, '_' and '.'
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_match(bus, &slot, match.c_str(), OnNameOwnerChanged, &watch);
  if (r < 0) {
    status = platform_internal::status_from_bus(r);
  } else {
    // The match is in place: a change from now on is seen, so the current owner can be asked safely.
    std::string owner;
    status = platform_internal::name_owner(bus, loop_->bus_name, &owner);
    watch.primary = status == B_OK && owner == loop_->unique_name;
    status = B_OK;
    while (!watch.primary) {
      r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        status = B_BUS_ERROR;
        break;
      }
      if (r > 0) continue;
      bigtime_t now = system_time();
      if (deadline != B_INFINITE_TIMEOUT && now >= deadline) {
        status = B_TIMED_OUT;
        break;
      }
      r = sd_bus_wait(bus, deadline == B_INFINITE_TIMEOUT ? UINT64_MAX : static_cast<uint64_t>(deadline - now));
      if (r < 0 && r != -EINTR) {
        status = B_BUS_ERROR;
        break;
      }
    }
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
  return status;
}

void BApplication::DispatchMessage(BMessage* message) {
  if (message->what == B_QUIT_REQUESTED) {
    if (QuitRequested()) loop_->quit.store(true);
  } else {
    MessageReceived(message);
  }
}

thread_id BApplication::Run() {
  if (init_status_ != B_OK) return init_status_;
  Loop& loop = *loop_;
  const bool handles_signals = [this] {
    BMutexLocker lock(g_be_app_mutex);
    return be_app == this;
  }();
  // Whichever way Run ends (returning, or an exception of a hook), the thread and the signals are put back.
  struct RunScope {
    bool handles_signals;
    int wake_fd;
    const std::string* unique_name;
    struct sigaction old_term {};
    struct sigaction old_int {};
    RunScope(bool handles, int fd, const std::string* name) : handles_signals(handles), wake_fd(fd), unique_name(name) {
      platform_internal::set_loop_of_this_thread(unique_name);
      if (!handles_signals) return;
      g_quit_signal.store(false);
      g_signal_wake_fd.store(wake_fd);
      struct sigaction action {};
      action.sa_handler = OnQuitSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      sigaction(SIGTERM, &action, &old_term);
      sigaction(SIGINT, &action, &old_int);
    }
    ~RunScope() {
      platform_internal::set_loop_of_this_thread(nullptr);
      if (!handles_signals) return;
      sigaction(SIGTERM, &old_term, nullptr);
      sigaction(SIGINT, &old_int, nullptr);
      g_signal_wake_fd.store(-1);
    }
  } scope(handles_signals, loop.wake_fd, &loop.unique_name);
  OwnerFollowing following(loop.bus);
  // While Run runs, the typed objects' tasks run here; before and after it, they wait in the outbox.
  struct LoopThreadScope {
    platform_internal::BusOutbox* outbox;
    explicit LoopThreadScope(platform_internal::BusOutbox* box) : outbox(box) {
      outbox->SetLoopThread(std::this_thread::get_id());
    }
    ~LoopThreadScope() { outbox->SetLoopThread(std::thread::id()); }
  } loop_thread(loop.typed.outbox.get());

  ReadyToRun();
  bigtime_t next_pulse = 0;
  while (!loop.quit.load()) {
    const int r = ProcessBusMessages();
    if (r < 0 || sd_bus_is_open(loop.bus) <= 0) {
      std::fprintf(stderr, "cogniflux: %s: lost the connection to the session bus (%s); leaving the message loop\n",
                   signature_.c_str(), r < 0 ? std::strerror(-r) : "connection closed");
      break;
    }
    DispatchPostedMessages(handles_signals);
    const bigtime_t now = system_time();
    PulseIfDue(now, &next_pulse);
    if (loop.quit.load()) break;
    WaitForWork(now, next_pulse, r > 0);
  }

  return static_cast<thread_id>(gettid());
}

int BApplication::ProcessBusMessages() {
  Loop& loop = *loop_;
  // One Deliver call at a time, a bounded number per turn, so that posted messages are not starved by a
  // busy sender.
  int r = 0;
  for (int round = 0; round < kBusMessagesPerRound && !loop.quit.load(); ++round) {
    r = sd_bus_process(loop.bus, nullptr);
    if (loop.hook_exception) std::rethrow_exception(std::exchange(loop.hook_exception, nullptr));
    if (loop.typed.hook_exception) std::rethrow_exception(std::exchange(loop.typed.hook_exception, nullptr));
    if (r <= 0) break;
  }
  return r;
}

void BApplication::DispatchPostedMessages(bool handles_signals) {
  Loop& loop = *loop_;
  while (!loop.quit.load()) {
    BMessage message;
    {
      BMutexLocker lock(loop.queue_mutex);
      if (loop.queue.empty()) break;
      message = std::move(loop.queue.front());
      loop.queue.pop_front();
    }
    DispatchMessage(&message);
  }
  // What other threads handed over for the connection: answers of deferred calls, property changes,
  // signals. Sent now, in the order they were handed over; sd-bus writes what the socket takes and keeps
  // the rest for the next round.
  if (loop.typed.outbox) loop.typed.outbox->Drain();
  if (handles_signals && g_quit_signal.exchange(false)) {
    BMessage quit(B_QUIT_REQUESTED);
    DispatchMessage(&quit);
  }
}

void BApplication::PulseIfDue(bigtime_t now, bigtime_t* next_pulse) {
  const bigtime_t rate = loop_->pulse_rate.load();
  if (rate <= 0) {
    *next_pulse = 0;
    return;
  }
  if (*next_pulse == 0) *next_pulse = now + rate;
  if (now >= *next_pulse) {
    Pulse();
    *next_pulse = now + rate;
  }
}

void BApplication::WaitForWork(bigtime_t now, bigtime_t next_pulse, bool more_on_bus) {
  Loop& loop = *loop_;
  uint64_t bus_deadline = UINT64_MAX;  // CLOCK_MONOTONIC microseconds
  sd_bus_get_timeout(loop.bus, &bus_deadline);
  int timeout_ms = -1;
  auto consider = [&timeout_ms, now](bigtime_t deadline) {
    bigtime_t wait = deadline > now ? (deadline - now + 999) / 1000 : 0;
    if (wait > INT32_MAX) wait = INT32_MAX;
    if (timeout_ms < 0 || wait < timeout_ms) timeout_ms = static_cast<int>(wait);
  };
  if (bus_deadline != UINT64_MAX) consider(static_cast<bigtime_t>(std::min<uint64_t>(bus_deadline, INT64_MAX)));
  if (next_pulse != 0) consider(next_pulse);
  if (more_on_bus) timeout_ms = 0;  // sd-bus may hold more messages already read: only look at the fds
  pollfd fds[2] = {{sd_bus_get_fd(loop.bus), static_cast<short>(sd_bus_get_events(loop.bus)), 0},
                   {loop.wake_fd, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN) != 0) {
    uint64_t count = 0;
    ssize_t ignored = read(loop.wake_fd, &count, sizeof count);
    (void)ignored;
  }
}

void BApplication::Quit() {
  loop_->quit.store(true);
  if (loop_->wake_fd >= 0) Wake(loop_->wake_fd);
}

status_t BApplication::PostMessage(uint32 command) {
  BMessage message(command);
  return PostMessage(&message);
}

status_t BApplication::PostMessage(BMessage* message) {
  if (message == nullptr) return B_BAD_VALUE;
  if (loop_->wake_fd < 0) return B_NO_INIT;
  {
    BMutexLocker lock(loop_->queue_mutex);
    loop_->queue.emplace_back(*message);
    platform_internal::AttachSource(&loop_->queue.back(), nullptr);  // posted here, not sent over the bus
  }
  Wake(loop_->wake_fd);
  return B_OK;
}

void BApplication::ReadyToRun() {}

void BApplication::MessageReceived(BMessage* message) { (void)message; }

bool BApplication::QuitRequested() { return true; }

void BApplication::Pulse() {}

void BApplication::LineRequested(BMessage* request, BMessage* answer, int* fd) {
  (void)request;
  (void)answer;
  (void)fd;
}

status_t BApplication::SendPending() {
  if (init_status_ != B_OK) return B_NO_INIT;
  Loop& loop = *loop_;
  // The names go first: the bus daemon answers the release after it has routed to this connection every
  // call that came for them before, so the calls handed to the hooks below are all there are, and a call
  // that comes later is told by the daemon that the name has no owner (not, after we leave, NoReply).
  for (const std::string& name : loop.requested_names) sd_bus_release_name(loop.bus, name.c_str());
  if (!loop.bus_name.empty()) sd_bus_release_name(loop.bus, loop.bus_name.c_str());
  int r = 0;
  // A call whose caller the daemon is still being asked about waits for that answer, a bounded time.
  const bigtime_t until = system_time() + kCallerAnswerWait;
  for (int served = 0; served < kCallsAfterRun; ++served) {
    r = sd_bus_process(loop.bus, nullptr);
    if (loop.hook_exception) std::rethrow_exception(std::exchange(loop.hook_exception, nullptr));
    if (loop.typed.hook_exception) std::rethrow_exception(std::exchange(loop.typed.hook_exception, nullptr));
    if (r < 0) break;
    if (r == 0) {
      const bigtime_t left = until - system_time();
      if (loop.typed.caller_questions <= 0 || left <= 0) break;
      sd_bus_wait(loop.bus, uint64(std::min<bigtime_t>(left, 50'000)));
    }
  }
  if (loop.typed.outbox) loop.typed.outbox->Drain();
  const int flushed = sd_bus_flush(loop.bus);
  if (r < 0) return platform_internal::status_from_bus(r);
  return flushed < 0 ? platform_internal::status_from_bus(flushed) : B_OK;
}

status_t BApplication::RequestName(const char* name, bool queue) {
  if (init_status_ != B_OK) return B_NO_INIT;
  if (name == nullptr || sd_bus_service_name_is_valid(name) <= 0 || name[0] == ':') return B_BAD_VALUE;
  int r = sd_bus_request_name(loop_->bus, name, queue ? SD_BUS_NAME_QUEUE : 0);
  if (r == -EEXIST) return B_NAME_IN_USE;
  if (r == -EALREADY) return B_OK;  // owned already
  if (r < 0) return platform_internal::status_from_bus(r);
  loop_->requested_names.push_back(name);
  return B_OK;
}

status_t BApplication::ReleaseName(const char* name) {
  if (init_status_ != B_OK) return B_NO_INIT;
  if (name == nullptr || sd_bus_service_name_is_valid(name) <= 0 || name[0] == ':') return B_BAD_VALUE;
  int r = sd_bus_release_name(loop_->bus, name);
  if (r == -ESRCH || r == -EADDRINUSE) return B_NAME_NOT_FOUND;
  return r < 0 ? platform_internal::status_from_bus(r) : B_OK;
}

platform_internal::BusLoop* platform_internal::bus_loop_of(BApplication* app) {
  if (app == nullptr || app->init_status_ != B_OK) return nullptr;
  return &app->loop_->typed;
}

void BApplication::SetPulseRate(bigtime_t rate) {
  loop_->pulse_rate.store(rate > 0 ? rate : 0);
  if (loop_->wake_fd >= 0) Wake(loop_->wake_fd);
}
