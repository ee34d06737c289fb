// SPDX-License-Identifier: Apache-2.0
#include "common/wipe.h"

#include <string.h>

namespace zul {

// memset stores whole words; the barrier tells the compiler that the zeroed
// bytes are read afterwards, so the stores are never dropped, even right
// before the buffer dies.
void wipe(void* p, size_t len) {
  memset(p, 0, len);
  __asm__ volatile("" : : "r"(p) : "memory");
}

// The burn's own frame lies where the returned routines' frames were: the
// top |depth| bytes of |burn| are those next to the caller's frame.
__attribute__((noinline)) void wipe_stack(size_t depth) {
  unsigned char burn[kStackBurnDepth];
  if (depth > sizeof(burn)) depth = sizeof(burn);
  wipe(burn + sizeof(burn) - depth, depth);
}

}  // namespace zul
