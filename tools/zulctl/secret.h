// SPDX-License-Identifier: Apache-2.0
//
// Owners of secret bytes in zulctl: a record or a buffer that is wiped
// when its owner dies, on every path (a thrown failure included), and is
// never copied, so no stray copy is left to wipe.

#ifndef ZUL_TOOLS_ZULCTL_SECRET_H_
#define ZUL_TOOLS_ZULCTL_SECRET_H_

#include <stddef.h>

#include <memory>
#include <type_traits>

namespace zulctl {

// Wipes |len| bytes at |p|; never elided.
void wipe(void* p, size_t len);

// A record that starts zero and wipes itself at scope exit.
template <typename T>
class Secret {
  static_assert(std::is_trivially_copyable<T>::value, "plain records only");

 public:
  Secret() : value_() {}
  ~Secret() { wipe(&value_, sizeof(value_)); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  T* get() { return &value_; }
  const T* get() const { return &value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }

 private:
  T value_;
};

// A buffer of a capacity fixed at construction, holding size() bytes; it
// never reallocates (no freed copy of its bytes is left behind) and is
// wiped at destruction.
class SecretBytes {
 public:
  explicit SecretBytes(size_t capacity)
      : data_(new unsigned char[capacity == 0 ? 1 : capacity]()),
        capacity_(capacity) {}
  ~SecretBytes() { wipe(data_.get(), capacity_); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Sets the size (at most the capacity).
  void resize(size_t n) { size_ = n <= capacity_ ? n : capacity_; }
  // Appends one byte; false when full.
  bool push(unsigned char c) {
    if (size_ == capacity_) return false;
    data_[size_++] = c;
    return true;
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  size_t capacity_;
  size_t size_ = 0;
};

}  // namespace zulctl

#endif  // ZUL_TOOLS_ZULCTL_SECRET_H_
