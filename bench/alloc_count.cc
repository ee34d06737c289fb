// SPDX-License-Identifier: Apache-2.0
// The malloc family of the benchmark executables: glibc's own, with a count
// per thread. An executable's definitions take the place of libc's for every
// shared library it loads.

#include "alloc_count.h"

#include <stddef.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
__thread unsigned long t_allocations;
}

extern "C" {
void* malloc(size_t n) {
  ++t_allocations;
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  ++t_allocations;
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  ++t_allocations;
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace zul_bench {
unsigned long thread_allocations() { return t_allocations; }
}  // namespace zul_bench
