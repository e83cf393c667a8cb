// A doubly-linked list threaded through its entries: joining and leaving cost a few pointer
// stores and no allocation. The per-worker sweeps keep their entries on one.
#pragma once

#include <cstddef>

namespace veltrane {

// The links an entry carries for the list it may be on.
template <class T>
struct ListLinks {
  T* prev = nullptr;
  T* next = nullptr;
};

// kLinks names the entry's links; a list of a class that keeps them private is made where
// they may be named (a friend of the entry).
template <class T, ListLinks<T> T::*kLinks>
class IntrusiveList {
 public:
  T* front() const noexcept { return head_; }
  static T* next(const T& entry) noexcept { return (entry.*kLinks).next; }
  std::size_t size() const noexcept { return count_; }

  // The entry must be on no list.
  void pushFront(T& entry) noexcept {
    ListLinks<T>& links = entry.*kLinks;
    links.prev = nullptr;
    links.next = head_;
    if (head_ != nullptr) (head_->*kLinks).prev = &entry;
    head_ = &entry;
    ++count_;
  }

  // The entry must be on this list; its links are cleared.
  void erase(T& entry) noexcept {
    ListLinks<T>& links = entry.*kLinks;
    if (links.prev != nullptr) {
      (links.prev->*kLinks).next = links.next;
    } else {
      head_ = links.next;
    }
    if (links.next != nullptr) (links.next->*kLinks).prev = links.prev;
    links = {};
    --count_;
  }

 private:
  T* head_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace veltrane
