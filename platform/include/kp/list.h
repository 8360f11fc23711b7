// Doubly linked list linkage embedded in the platform's records.
#pragma once

// Circular list whose head is a bare list_head: an empty head points at itself, so it needs
// INIT_LIST_HEAD before any other use.
struct list_head {
  list_head* next;
  list_head* prev;
};

static inline void INIT_LIST_HEAD(list_head* head) { head->next = head->prev = head; }
static inline bool list_empty(const list_head* head) { return head->next == head; }

static inline void list_add_tail(list_head* entry, list_head* head) {
  entry->prev = head->prev;
  entry->next = head;
  // Must precede the next line, while head->prev is still the old tail.
  head->prev->next = entry;
  head->prev = entry;
}

static inline void list_del_init(list_head* entry) {
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  INIT_LIST_HEAD(entry);
}

#define kp_container_of(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))
