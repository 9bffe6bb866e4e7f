#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace postern::server::http1 {

/// Objects kept for reuse, taken and given back last in, first out. A busy worker keeps
/// as many as its peak needs (up to `cap`); trim(), called periodically, drops those that
/// sat unused through the whole period beyond `keep`, so a burst's spares go once it is over.
template <typename T>
class SpareList {
 public:
  SpareList(size_t keep, size_t cap) : keep_(keep), cap_(cap) {}

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

  T take() {
    T item = std::move(items_.back());
    items_.pop_back();
    if (items_.size() < untouched_) untouched_ = items_.size();
    return item;
  }

  /// False when full: the caller's object is then left as it was, to be freed.
  bool give(T& item) {
    if (items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    return true;
  }

  void trim() {
    // The bottom `untouched_` entries were not taken since the last trim.
    const size_t drop = untouched_ > keep_ ? untouched_ - keep_ : 0;
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(drop));
    untouched_ = items_.size();
  }

 private:
  size_t keep_;
  size_t cap_;
  size_t untouched_ = 0;
  std::vector<T> items_;
};

}  // namespace postern::server::http1
