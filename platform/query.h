// BQuery: finds the files of the boot volume whose indexed attributes satisfy a predicate.
//
// The predicate is pushed in reverse Polish order: an attribute, a value, then a comparison; logical
// operators combine the expressions below them. For instance ((generation <= 0) and (id = 0)) is
//   PushAttr("gen"); PushInt32(0); PushOp(B_LE); PushAttr("id"); PushInt64(0); PushOp(B_EQ); PushOp(B_AND);
// Integers compare as numbers with integer (and floating) indexes; strings compare bytewise with string
// indexes (case-sensitively unless pushed with caseInsensitive, which folds ASCII letters only).
// B_CONTAINS, B_BEGINS_WITH and B_ENDS_WITH take strings only. A comparison holds only for files that have
// the attribute with the index's type; B_NOT negates an expression among the files that have at least one
// of the query's attributes.
//
// Fetch compiles the predicate to SQL whose values are all bound parameters and runs it on one snapshot of
// the catalogue: a query sees either all or none of a committed BAttributeTransaction. In a conjunction (terms
// joined by B_AND) the index of values picks the files by the term likely to narrow them most (an exact
// string, else an exact number, else a range; the first pushed among equals), and the other terms are checked
// per file picked, so a term that holds for most files costs nothing more. GetNextEntry then
// hands out the files one at a time, in path order, skipping those that no longer exist (their rows are
// dropped).
//
// Ownership and threads: a BQuery is used by one thread at a time. Not copyable.
#pragma once

#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/support_defs.h"
#include "platform/volume.h"

enum query_op {
  B_INVALID_OP = 0,
  B_EQ = 1,
  B_GT,
  B_GE,
  B_LT,
  B_LE,  // 5
  B_NE,
  B_CONTAINS,
  B_BEGINS_WITH,
  B_ENDS_WITH,
  B_AND = 0x101,
  B_OR,
  B_NOT,
};

// Ours. A mark of the boot volume's files, attributes and indexes as the calling thread's catalogue sees
// them. Two marks taken on one thread are equal only if nothing of the catalogue changed in between, in this
// process or another, so a thread may keep what a query found for as long as the mark stays the same.
struct CatalogueMark {
  uint64 parts[3] = {0, 0, 0};
  bool operator==(const CatalogueMark&) const = default;
};
// B_NO_INIT without a boot volume; the catalogue's status when it cannot be read.
status_t catalogue_mark(CatalogueMark* mark);
// Ours. How many commits this process has made to catalogues, on every thread, counted as each commits. Read
// after a thread's catalogue_mark: when the thread's mark moved since an earlier mark and this count did not
// since the count read after that mark, another process changed the catalogue.
uint64 catalogue_commits_of_this_process();

class BQuery {
 public:
  BQuery();
  ~BQuery();
  BQuery(const BQuery&) = delete;
  BQuery& operator=(const BQuery&) = delete;

  // Forgets the predicate, the volume and any results. B_OK.
  status_t Clear();
  // B_NOT_ALLOWED for a null or unset volume, one that is not the boot volume (the only one with a
  // catalogue), or once fetched.
  status_t SetVolume(const BVolume* volume);

  // The pushes return B_NOT_ALLOWED once fetched and B_BAD_VALUE for a null text or an unknown operator;
  // a predicate that does not form one expression is reported by Fetch.
  status_t PushAttr(const char* name);
  status_t PushInt32(int32 value);
  status_t PushInt64(int64 value);
  status_t PushString(const char* string, bool caseInsensitive = false);
  status_t PushOp(query_op op);

  // B_NO_INIT without a volume; B_BAD_VALUE for a malformed predicate (or one whose value does not suit
  // its attribute's index type); B_BAD_INDEX when an attribute has no index; B_NOT_ALLOWED when fetched
  // already; the catalogue's status when it cannot be read.
  status_t Fetch();
  // Ours. The steps SQLite would take for Fetch (the detail lines of its EXPLAIN QUERY PLAN), without
  // fetching: to see which index a query uses. The statuses are Fetch's.
  status_t GetPlan(std::vector<std::string>* plan);
  // The next file; B_ENTRY_NOT_FOUND at the end, B_NO_INIT before Fetch. Links are never followed
  // (`traverse` is ignored).
  status_t GetNextEntry(BEntry* entry, bool traverse = false);

  // One pushed item of the predicate, as the compiler in query.cc reads it.
  struct Item {
    enum Kind { kAttr, kInt, kString, kOp } kind;
    std::string text;  // attribute name or string value
    int64 number = 0;  // integer value or query_op
    bool case_insensitive = false;
  };
  struct Found;  // one file the catalogue returned (query.cc)

 private:
  status_t Push(Item item);

  std::vector<Item> items_;
  status_t push_status_ = B_OK;  // first push error, reported by Fetch
  dev_t device_ = 0;
  bool has_volume_ = false;
  bool fetched_ = false;
  std::vector<Found> found_;
  size_t next_ = 0;
};
