// Test records placed against an inaccessible page, so that any read or
// write past a record's end faults at once.

#ifndef ZUL_TESTS_SUPPORT_GUARDED_H_
#define ZUL_TESTS_SUPPORT_GUARDED_H_

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zul_test {

// A record whose last byte is followed by an inaccessible page: reading or
// writing past its end faults at once.
template <typename T>
class Guarded {
 public:
  explicit Guarded(unsigned char fill = 0) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    body_ = (sizeof(T) + page_ - 1) / page_ * page_;
    void* m = mmap(nullptr, body_ + page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) abort();
    base_ = static_cast<unsigned char*>(m);
    if (mprotect(base_ + body_, page_, PROT_NONE) != 0) abort();
    rec_ = reinterpret_cast<T*>(base_ + body_ - sizeof(T));
    memset(rec_, fill, sizeof(T));
  }
  ~Guarded() { munmap(base_, body_ + page_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T* get() { return rec_; }
  T* operator->() { return rec_; }
  T& operator*() { return *rec_; }

 private:
  size_t page_ = 0;
  size_t body_ = 0;
  unsigned char* base_ = nullptr;
  T* rec_ = nullptr;
};

}  // namespace zul_test

#endif  // ZUL_TESTS_SUPPORT_GUARDED_H_
