/*
 * Keeps the pointers in order in a std::vector. The appending AddItem, RemoveItem by pointer,
 * FirstItem and LastItem all go through the index-based methods, which check the range.
 */
#include "platform/list.h"

#include <algorithm>

BList::BList(int32 blockSize) : block_size_(blockSize > 0 ? blockSize : 20) {}

BList::~BList() = default;

bool BList::AddItem(void* item) { return AddItem(item, CountItems()); }

bool BList::AddItem(void* item, int32 index) {
  if (index < 0 || index > CountItems()) return false;
  // A full list makes room for at least block_size_ more slots before inserting, so with 20 the
  // first item reserves 20 slots at once.
  if (items_.size() == items_.capacity()) items_.reserve(items_.size() + static_cast<size_t>(block_size_));
  items_.insert(items_.begin() + index, item);
  return true;
}

bool BList::RemoveItem(void* item) {
  int32 index = IndexOf(item);
  if (index < 0) return false;
  RemoveItem(index);
  return true;
}

void* BList::RemoveItem(int32 index) {
  if (index < 0 || index >= CountItems()) return nullptr;
  void* item = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

void* BList::ItemAt(int32 index) const {
  return index >= 0 && index < CountItems() ? items_[static_cast<size_t>(index)] : nullptr;
}

void* BList::FirstItem() const { return ItemAt(0); }

// On an empty list the index is -1, which ItemAt answers with nullptr.
void* BList::LastItem() const { return ItemAt(CountItems() - 1); }

int32 BList::IndexOf(void* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int32>(it - items_.begin());
}

bool BList::HasItem(void* item) const { return IndexOf(item) >= 0; }

int32 BList::CountItems() const { return static_cast<int32>(items_.size()); }

bool BList::IsEmpty() const { return items_.empty(); }

void BList::MakeEmpty() { items_.clear(); }
