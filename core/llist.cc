/*
 * Keeps a doubly linked chain of elements and edits it at the cursor. Del and Remove both search
 * with Find, which moves the cursor, and then detach what it found through Unlink_Current. A
 * caller's earlier cursor position is therefore lost even when the search fails.
 */
#include "core/llist.h"

#include <iostream>
#include <new>

#include "core/lien_sur_un_reseau.h"

LList::LList() : head(nullptr), tail(nullptr), current(nullptr), count(0) {}

LList::~LList() { Clear(); }

void LList::Clear() {
  LList_Element* element = head;
  while (element != nullptr) {
    // Saved first, since the element cannot be read after its deletion.
    LList_Element* next = element->next;
    delete element;
    element = next;
  }
  head = nullptr;
  tail = nullptr;
  current = nullptr;
  count = 0;
}

int LList::Add_Node(Lien_Sur_Un_Reseau* link) {
  LList_Element* element = new (std::nothrow) LList_Element;
  if (element == nullptr) {
    std::cout << "Unable to allocate Node..." << std::endl;
    return 0;
  }
  element->link = link;
  // With links A and B and the cursor on B, adding C gives A, C, B; without a cursor it gives A,
  // B, C.
  if (current == nullptr) {
    element->prev = tail;
    if (tail != nullptr) {
      tail->next = element;
    } else {
      head = element;
    }
    tail = element;
  } else {
    element->next = current;
    element->prev = current->prev;
    // The head has no predecessor to relink, so the head pointer moves instead.
    if (current == head) {
      head = element;
    } else {
      current->prev->next = element;
    }
    current->prev = element;
  }
  ++count;
  return 1;
}

int LList::Add_To_Tail(Lien_Sur_Un_Reseau* link) {
  current = nullptr;
  return Add_Node(link);
}

void LList::Unlink_Current() {
  // Callers make sure there is a current element. Testing the head first also covers a single
  // element, which is both head and tail: its next is null, so both pointers become null.
  LList_Element* element = current;
  if (element == head) {
    head = element->next;
    if (head != nullptr) {
      head->prev = nullptr;
    } else {
      tail = nullptr;
    }
  } else if (element == tail) {
    tail = element->prev;
    tail->next = nullptr;
  } else {
    element->prev->next = element->next;
    element->next->prev = element->prev;
  }
  delete element;
  current = nullptr;
  --count;
}

int LList::Del_Node() {
  if (current == nullptr) return 0;
  // The link goes first, while the element still holds its pointer.
  delete current->link;
  current->link = nullptr;
  Unlink_Current();
  return 1;
}

int LList::Del(Lien_Sur_Un_Reseau* link) {
  if (Find(link) == 0) return 0;
  return Del_Node();
}

int LList::Remove(Lien_Sur_Un_Reseau* link) {
  if (Find(link) == 0) return 0;
  Unlink_Current();
  return 1;
}

int LList::Find(Lien_Sur_Un_Reseau* link) {
  current = nullptr;
  // Counting from 1 leaves 0 free to mean absent.
  int position = 1;
  for (LList_Element* element = head; element != nullptr; element = element->next, ++position) {
    if (element->link == link) {
      current = element;
      return position;
    }
  }
  return 0;
}

void LList::Reset_To_Head() { current = head; }

Lien_Sur_Un_Reseau* LList::Curr() const { return current == nullptr ? nullptr : current->link; }

void LList::Next() {
  if (current == nullptr) return;
  current = current->next != nullptr ? current->next : head;
}

int LList::Count() const { return count; }
