// BList: an ordered list of untyped pointers.
//
// The list never owns what its items point to: MakeEmpty and the destructor free only the list itself.
// Indexes count from 0; out-of-range look-ups give nullptr or false rather than failing hard. Not thread-safe.
#pragma once

#include <vector>

#include "platform/support_defs.h"

class BList {
 public:
  // blockSize is the number of slots reserved at a time (a hint).
  explicit BList(int32 blockSize = 20);
  BList(const BList&) = default;
  BList& operator=(const BList&) = default;
  ~BList();

  bool AddItem(void* item);               // appends
  bool AddItem(void* item, int32 index);  // inserts before index (0..CountItems()); false if out of range
  bool RemoveItem(void* item);            // removes the first equal item; false if absent
  void* RemoveItem(int32 index);          // removes and returns the item, nullptr if out of range
  void* ItemAt(int32 index) const;        // nullptr if out of range
  void* FirstItem() const;
  void* LastItem() const;
  int32 IndexOf(void* item) const;        // -1 if absent
  bool HasItem(void* item) const;
  int32 CountItems() const;
  bool IsEmpty() const;
  void MakeEmpty();

 private:
  int32 block_size_;
  std::vector<void*> items_;
};
