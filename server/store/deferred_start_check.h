// The deferred start-up check of a large file store after a clean stop: the record of the stop
// (server/store/clean_stop.h) has vouched for the settings directory's names and for the catalogue, so only a
// file written in place while the server was stopped can still differ. Rather than look at every file before
// answering (one fstatat each: 400 ms at 100,000 networks), the store answers at once and a thread of its own
// looks at them all; until it is through, the first read of a signature looks at that signature's few files
// itself (the catalogue gives them), and every change of the store waits for the whole look. A change found
// either way runs the full start-up reconciliation, once, while no read of the store is under way; reads
// wait for it. docs/store.md ("Start-up") describes it.
//
// Thread rules: Begin on the main thread, in Prepare; the rest from any thread. One check at a time: Begin
// first waits for the one before. The state is the process's, never destroyed.
#pragma once

#include <functional>
#include <string>

#include "server/store/clean_stop.h"

class DeferredStartCheck {
 public:
  // Whether `signature`'s files are as `record` has them.
  using SignatureLook = std::function<bool(const std::string& signature, const CleanStopRecord& record)>;
  // The full start-up reconciliation, run when a change was found.
  using Reconcile = std::function<void()>;

  // Starts the look at every file, after the check before it is through.
  static void Begin(const CleanStopRecord& record, SignatureLook look, Reconcile reconcile);
  // Waits until the check is through: every file looked at, and reconciled if one had changed.
  static void Wait();
  // Whether a check is under way.
  static bool Running();

  // Held over a read of `signature` (a find, a listing, an export): once this signature's files were looked
  // at, or the check is through. A reconciliation waits for the reads that hold one.
  class Read {
   public:
    explicit Read(const std::string& signature);
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

   private:
    bool holds_ = false;
  };
};
