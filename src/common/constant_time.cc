// SPDX-License-Identifier: Apache-2.0
// The release point of src/common/constant_time.h, alone in its unit: it is
// the one function whose body depends on ZUL_CONSTANT_TIME_VALIDATION
// (src/CMakeLists.txt gives the definition to this file only), so the callers
// are the same machine code in the validation build and in the shipped one.
#include "common/constant_time.h"

#if defined(ZUL_CONSTANT_TIME_VALIDATION)
#include <valgrind/memcheck.h>
#endif

namespace zul::ct {

void declassify(const void* p, size_t len) {
#if defined(ZUL_CONSTANT_TIME_VALIDATION)
  (void)VALGRIND_MAKE_MEM_DEFINED(p, len);
#endif
  // Also a barrier should this body ever be inlined (link-time
  // optimisation): the bytes count as read and written here.
  __asm__ volatile("" : : "r"(p), "r"(len) : "memory");
}

}  // namespace zul::ct
