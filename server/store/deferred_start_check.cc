#include "server/store/deferred_start_check.h"

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace {

class CheckState {
 public:
  void Begin(const CleanStopRecord& record, DeferredStartCheck::SignatureLook look,
             DeferredStartCheck::Reconcile reconcile) EXCLUDES(mutex_, thread_mutex_) {
    {
      BMutexLocker lock(mutex_);
      changed_.wait(lock.UniqueLock(), [this]() REQUIRES(mutex_) { return !running_ && readers_ == 0; });
      record_ = record;
      look_ = std::move(look);
      reconcile_ = std::move(reconcile);
      looked_.clear();
      running_ = true;
      active_ = true;
    }
    BMutexLocker lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { Look_At_Every_File(); });
  }

  // Joins the thread too: its catalogue, if it reconciled, is closed once this returns, so that nothing of
  // the check writes the catalogue after a clean stop has recorded it.
  void Wait() EXCLUDES(mutex_, thread_mutex_) {
    {
      BMutexLocker lock(mutex_);
      changed_.wait(lock.UniqueLock(), [this]() REQUIRES(mutex_) { return !running_; });
    }
    BMutexLocker lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  bool Running() EXCLUDES(mutex_) {
    BMutexLocker lock(mutex_);
    return running_;
  }

  // Whether the read of `signature` holds the check (Release it then); false once the check is through.
  bool Hold(const std::string& signature) EXCLUDES(mutex_) {
    if (!active_.load()) return false;  // no lock taken by the reads of a store whose check is through
    {
      BMutexLocker lock(mutex_);
      changed_.wait(lock.UniqueLock(), [this]() REQUIRES(mutex_) { return !reconciling_; });
      if (!running_) return false;
      ++readers_;
      if (looked_.count(signature) != 0) return true;
    }
    // Looked at outside the lock: reads of other signatures go on meanwhile. The record, look and reconcile
    // stay as they are while a reader holds the check (Begin waits for none to).
    if (look_(signature, record_)) {
      BMutexLocker lock(mutex_);
      looked_.insert(signature);
      return true;
    }
    Release();
    Reconcile_Once();
    return false;
  }

  void Release() EXCLUDES(mutex_) {
    {
      BMutexLocker lock(mutex_);
      --readers_;
    }
    changed_.notify_all();
  }

 private:
  void Look_At_Every_File() EXCLUDES(mutex_) {
    if (!Files_As_Recorded(record_)) {
      Reconcile_Once();
      return;
    }
    {
      BMutexLocker lock(mutex_);
      if (reconciling_) return;  // a read found a change (made since the look, then): the reconciliation ends it
      running_ = false;
      active_ = false;
    }
    changed_.notify_all();
  }

  // Runs the reconciliation once no read holds the check; a second finder waits for the first one's.
  void Reconcile_Once() EXCLUDES(mutex_) {
    {
      BMutexLocker lock(mutex_);
      if (!running_) return;
      if (reconciling_) {
        changed_.wait(lock.UniqueLock(), [this]() REQUIRES(mutex_) { return !running_; });
        return;
      }
      reconciling_ = true;
      changed_.wait(lock.UniqueLock(), [this]() REQUIRES(mutex_) { return readers_ == 0; });
    }
    reconcile_();
    {
      BMutexLocker lock(mutex_);
      reconciling_ = false;
      running_ = false;
      active_ = false;
    }
    changed_.notify_all();
  }

  BMutex mutex_;
  std::condition_variable changed_;
  bool running_ GUARDED_BY(mutex_) = false;
  // running_, set with it, read without the lock.
  std::atomic<bool> active_{false};
  bool reconciling_ GUARDED_BY(mutex_) = false;
  int readers_ GUARDED_BY(mutex_) = 0;
  std::set<std::string> looked_ GUARDED_BY(mutex_);
  // Set by Begin, while no check runs and no read holds one; read-only until the check is through.
  CleanStopRecord record_;
  DeferredStartCheck::SignatureLook look_;
  DeferredStartCheck::Reconcile reconcile_;
  BMutex thread_mutex_;
  std::thread thread_ GUARDED_BY(thread_mutex_);
};

// Never destroyed: the thread of a check may still run while the process exits.
CheckState& State() {
  static CheckState* const state = new CheckState;
  return *state;
}

}  // namespace

void DeferredStartCheck::Begin(const CleanStopRecord& record, SignatureLook look, Reconcile reconcile) {
  State().Begin(record, std::move(look), std::move(reconcile));
}

void DeferredStartCheck::Wait() { State().Wait(); }

bool DeferredStartCheck::Running() { return State().Running(); }

DeferredStartCheck::Read::Read(const std::string& signature) : holds_(State().Hold(signature)) {}

DeferredStartCheck::Read::~Read() {
  if (holds_) State().Release();
}
