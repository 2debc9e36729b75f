// LList: a doubly linked list of link pointers with a built-in cursor.
//
// Every node holds two of them (its incoming and its outgoing links). The list owns its elements, never the
// links they point to, with one exception: Del_Node() and Del() destroy the link of the element they remove.
// Clear(), Remove() and the destructor leave the links alive. The cursor (the current element) is part of the
// list; from the tail, Next() wraps around to the head, so a walk is Reset_To_Head(), then Count() times
// Curr() and Next(), and ends with the cursor on the head again.
//
// Thread rules: a list belongs to one node and is used by one thread at a time; two walks over the same list
// must not be interleaved.
#pragma once

class Lien_Sur_Un_Reseau;

// One cell of an LList: a plain record.
struct LList_Element {
  LList_Element* next = nullptr;
  LList_Element* prev = nullptr;
  Lien_Sur_Un_Reseau* link = nullptr;
};

class LList {
 public:
  LList();
  ~LList();
  LList(const LList&) = delete;
  LList& operator=(const LList&) = delete;

  // Frees every element (not the links); leaves the list empty with no current element.
  void Clear();
  // Puts a new element holding `link` just before the current element (appends when there is none).
  // The cursor does not move. Returns 1, or 0 (with a message on standard output) when no memory is left.
  int Add_Node(Lien_Sur_Un_Reseau* link);
  // Clears the cursor and appends; the list is left with no current element.
  int Add_To_Tail(Lien_Sur_Un_Reseau* link);
  // Destroys the current element's link and removes the element; returns 0 when there is no current element.
  int Del_Node();
  // Removes the first element holding `link` and destroys the link; 0 when absent. No current element after.
  int Del(Lien_Sur_Un_Reseau* link);
  // Makes the first element holding `link` current and returns its position from 1; 0 (and no current
  // element) when absent.
  int Find(Lien_Sur_Un_Reseau* link);
  // Removes the first element holding `link` but leaves the link alive (used by Disconnect); 0 when absent.
  // No current element after.
  int Remove(Lien_Sur_Un_Reseau* link);
  void Reset_To_Head();
  // The link of the current element, or nullptr when there is none.
  Lien_Sur_Un_Reseau* Curr() const;
  // Moves the cursor to the next element, wrapping from the tail to the head; does nothing without a current
  // element.
  void Next();
  int Count() const;

 private:
  // Unlinks and frees the current element; the list is left with no current element.
  void Unlink_Current();

  LList_Element* head;
  LList_Element* tail;
  LList_Element* current;
  int count;
};
