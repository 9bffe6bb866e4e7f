#pragma once

#include <cassert>
#include <cstddef>

namespace postern::runtime {

template <typename T>
class IntrusiveList;

/// The links of an element of one IntrusiveList: an element type derives from it, so linking
/// allocates nothing. An element must be unlinked before it is destroyed.
class ListHook {
 public:
  ListHook() = default;
  ListHook(const ListHook&) = delete;
  ListHook& operator=(const ListHook&) = delete;
  ~ListHook() { assert(!linked() && "an element destroyed while still in a list"); }

  bool linked() const { return next_ != nullptr; }

 private:
  template <typename T>
  friend class IntrusiveList;
  ListHook* previous_ = nullptr;
  ListHook* next_ = nullptr;
};

/// A doubly linked list of elements that derive from ListHook. It is circular through a
/// sentinel, so linking and unlinking take no branch; hence the list itself never moves.
template <typename T>
class IntrusiveList {
 public:
  IntrusiveList() { sentinel_.previous_ = sentinel_.next_ = &sentinel_; }
  /// Unlinks every element left (they outlive the list).
  ~IntrusiveList() {
    while (T* element = front()) remove(*element);
    sentinel_.previous_ = sentinel_.next_ = nullptr;
  }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return sentinel_.next_ == &sentinel_; }
  size_t size() const { return size_; }
  T* front() const { return empty() ? nullptr : static_cast<T*>(sentinel_.next_); }

  void push_back(T& element) { insert_before(sentinel_, element); }
  void push_front(T& element) { insert_before(*sentinel_.next_, element); }
  /// `element` must be linked in this list.
  void remove(T& element) {
    ListHook& hook = element;
    assert(hook.linked() && "an element removed that is in no list");
    hook.previous_->next_ = hook.next_;
    hook.next_->previous_ = hook.previous_;
    hook.previous_ = hook.next_ = nullptr;
    --size_;
  }

 private:
  void insert_before(ListHook& position, ListHook& hook) {
    assert(!hook.linked() && "an element linked twice");
    hook.previous_ = position.previous_;
    hook.next_ = &position;
    position.previous_->next_ = &hook;
    position.previous_ = &hook;
    ++size_;
  }

  ListHook sentinel_;
  size_t size_ = 0;
};

}  // namespace postern::runtime
