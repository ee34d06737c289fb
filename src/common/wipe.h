// SPDX-License-Identifier: Apache-2.0
// Wiping of key material. Every buffer that held a key, a session key, a
// shared secret or a plain DEK is wiped with wipe() before it dies; the
// libcrypto's cleanse is a store the optimiser cannot drop.

#ifndef ZUL_COMMON_WIPE_H_
#define ZUL_COMMON_WIPE_H_

#include <stddef.h>

#include <type_traits>

namespace zul {

// Zero-fills |len| bytes at |p| with word-wide stores; never elided.
void wipe(void* p, size_t len);

// The frames of the libcrypto routines the library calls take well under
// this much.
inline constexpr size_t kStackBurnDepth = size_t{8} * 1024;

// Zero-fills |depth| bytes (at most kStackBurnDepth) of the stack just below
// the caller's frame, where libcrypto routines the caller has returned from
// may leave what they worked on without clearing it (BoringSSL's HMAC its
// key block, its ECDH_compute_key the shared x coordinate). Call it after
// such a routine has handled key material; never elided. Key material a
// frame of the library's own copied through callee-saved registers is
// saved by the routines that frame calls afterwards, so that burn comes
// from the frame's caller, once the frame has returned.
void wipe_stack(size_t depth = kStackBurnDepth);

// Zero-fills the whole object |v|.
template <typename T>
inline void wipe_object(T& v) {
  static_assert(std::is_trivially_copyable<T>::value, "plain records only");
  wipe(&v, sizeof(v));
}

// A local record that starts zero and wipes itself when it goes out of
// scope, on every path.
template <typename T>
class Wiped {
  static_assert(std::is_trivially_copyable<T>::value, "plain records only");

 public:
  Wiped() : value_() {}
  ~Wiped() { wipe(&value_, sizeof(value_)); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

  T* get() { return &value_; }
  T* operator->() { return &value_; }
  T& operator*() { return value_; }

 private:
  T value_;
};

}  // namespace zul

#endif  // ZUL_COMMON_WIPE_H_
