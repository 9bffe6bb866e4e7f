#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace postern::http1 {

/// Objects kept for reuse, taken and given back last in, first out. A busy worker keeps
/// as many as its peak needs (up to `cap`, and up to the limit each give names); trim(),
/// called periodically, drops those that sat unused through the whole period beyond
/// `keep`, so a burst's spares go once it is over.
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

  /// Keeps the item unless `limit` (or the cap) spares are already kept, dropping any
  /// spares beyond the limit. False when refused: the caller's object is left as it was.
  bool give(T& item, size_t limit) {
    const size_t most = std::min(cap_, limit);
    if (items_.size() < most) {
      items_.push_back(std::move(item));
      return true;
    }
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(items_.size() - most));
    untouched_ = std::min(untouched_, items_.size());
    return false;
  }

  /// Drops all but the `keep` most recently given spares, at once.
  void shrink_to(size_t keep) {
    if (items_.size() <= keep) return;
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(items_.size() - keep));
    untouched_ = std::min(untouched_, items_.size());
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

}  // namespace postern::http1
