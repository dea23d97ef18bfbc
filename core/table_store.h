// One array of a lookup table: either owned (a table built at run time) or
// borrowed from read-only data that outlives it (the tables built into the
// module image). Readers see a pointer and a size either way, so a lookup
// costs the same for both.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace brasswick {

template <typename T>
class TableStore {
 public:
  TableStore() = default;
  explicit TableStore(std::vector<T> owned)
      : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {}

  // A view of `size` elements at `data`, which must stay valid and unchanged
  // for as long as this store or any copy of it is used.
  static TableStore borrow(const T* data, std::size_t size) {
    TableStore store;
    store.data_ = data;
    store.size_ = size;
    store.borrowed_ = true;
    return store;
  }

  TableStore(const TableStore& other)
      : owned_(other.owned_),
        data_(other.borrowed_ ? other.data_ : owned_.data()),
        size_(other.size_),
        borrowed_(other.borrowed_) {}
  TableStore& operator=(const TableStore& other) {
    if (this != &other) *this = TableStore(other);
    return *this;
  }
  // A vector's move keeps its buffer, so data_ stays valid.
  TableStore(TableStore&& other) noexcept
      : owned_(std::move(other.owned_)),
        data_(other.data_),
        size_(other.size_),
        borrowed_(other.borrowed_) {
    other.reset();
  }
  TableStore& operator=(TableStore&& other) noexcept {
    if (this != &other) {
      owned_ = std::move(other.owned_);
      data_ = other.data_;
      size_ = other.size_;
      borrowed_ = other.borrowed_;
      other.reset();
    }
    return *this;
  }

  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  bool borrowed() const { return borrowed_; }

  // Writable access for building; a borrowed store is copied first. May
  // throw std::bad_alloc.
  T* mutable_data() {
    own();
    return owned_.data();
  }
  void append(const T* items, std::size_t count) {
    own();
    owned_.insert(owned_.end(), items, items + count);
    sync();
  }

 private:
  void own() {
    if (!borrowed_) return;
    owned_.assign(data_, data_ + size_);
    borrowed_ = false;
    sync();
  }
  void sync() {
    data_ = owned_.data();
    size_ = owned_.size();
  }
  void reset() {
    data_ = nullptr;
    size_ = 0;
    borrowed_ = false;
  }

  std::vector<T> owned_;
  const T* data_ = nullptr;
  std::size_t size_ = 0;
  bool borrowed_ = false;
};

}  // namespace brasswick
