#include "common/wipe.h"

#include "common/backend.h"

namespace zul {

void wipe(void* p, size_t len) { OPENSSL_cleanse(p, len); }

// The frames of the libcrypto routines the library calls take well under
// this much; the burn's own frame lies where theirs were.
__attribute__((noinline)) void wipe_stack() {
  constexpr size_t kDepth = size_t{8} * 1024;
  unsigned char burn[kDepth];
  OPENSSL_cleanse(burn, sizeof(burn));
  __asm__ volatile("" : : "r"(burn) : "memory");
}

}  // namespace zul
