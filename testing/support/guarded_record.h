// SPDX-License-Identifier: Apache-2.0
// One record placed so that any access past its end is caught at once.
//
// In a build with the address sanitizer the record is a heap block of
// exactly its size: the sanitizer reports a read or write past either end.
// Elsewhere the record ends where an inaccessible page begins, so that an
// access past its end faults.

#ifndef ZUL_TESTING_SUPPORT_GUARDED_RECORD_H_
#define ZUL_TESTING_SUPPORT_GUARDED_RECORD_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/bytes.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZUL_GUARDED_BY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUL_GUARDED_BY_SANITIZER 1
#endif
#endif
#ifndef ZUL_GUARDED_BY_SANITIZER
#define ZUL_GUARDED_BY_SANITIZER 0
#endif

namespace zul_test {

template <typename T>
class Guarded {
 public:
  // A record with every byte |fill|.
  explicit Guarded(uint8_t fill = 0) {
#if ZUL_GUARDED_BY_SANITIZER
    rec_ = static_cast<T*>(malloc(sizeof(T)));
    if (rec_ == nullptr) abort();
#else
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    body_ = (sizeof(T) + page_ - 1) / page_ * page_;
    void* m = mmap(nullptr, body_ + page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) abort();
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_ + body_, page_, PROT_NONE) != 0) abort();
    rec_ = reinterpret_cast<T*>(base_ + body_ - sizeof(T));
#endif
    memset(rec_, fill, sizeof(T));
  }
  // A copy of |v|.
  explicit Guarded(const T& v) : Guarded() { memcpy(rec_, &v, sizeof(T)); }
  ~Guarded() {
#if ZUL_GUARDED_BY_SANITIZER
    free(rec_);
#else
    munmap(base_, body_ + page_);
#endif
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T* get() const { return rec_; }
  T* operator->() const { return rec_; }
  T& operator*() const { return *rec_; }
  uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(rec_); }

  // Fills the record from |b|, zero-padded or cut to sizeof(T).
  void assign(const Bytes& b) {
    memset(rec_, 0, sizeof(T));
    memcpy(rec_, b.data(), b.size() < sizeof(T) ? b.size() : sizeof(T));
  }
  // Sets every byte of the record to |b|.
  void fill(uint8_t b) { memset(rec_, b, sizeof(T)); }
  // The record's current image.
  Bytes snapshot() const { return Bytes(bytes(), bytes() + sizeof(T)); }

 private:
#if !ZUL_GUARDED_BY_SANITIZER
  size_t page_ = 0;
  size_t body_ = 0;
  uint8_t* base_ = nullptr;
#endif
  T* rec_ = nullptr;
};

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_GUARDED_RECORD_H_
