// SPDX-License-Identifier: Apache-2.0
// The kernel path on the dek_req kernel module, run in the ARM virtual
// machine (scripts/vm-test.sh armmp --bench): each of the library's four
// driver requests against the same request made bare (one ioctl on the
// same descriptor, nothing else), the wrap from one and two threads on one
// shared context against the bare wrap from as many threads, and the heap
// allocations of each library request.
//
// Cases are timed in batches of calls, interleaved over the rounds (the
// order of the cases turns by one each round, and lib and bare take turns
// going first); each figure is the median over the rounds. A failed request
// ends the program with exit status 1: a time never does.
//
// Output, read by scripts/bench_report.py (columns separated by blanks):
//   kernel path on /dev/dek_req: <kernel and processors>; <rounds>
//   op lib_ns bare_ns lib/bare allocs/call      (a heading, then one row
//                                                 per request)
//   encrypt_dek on one shared context: ...
//   threads lib_ns/call lib_x1 bare_ns/call bare_x1   (a heading, then one
//                                                       row per count)
// lib/bare is time bare / time lib: the library's throughput relative to
// the bare request's (1 is no cost at all). ns/call of a threaded run is
// the run's wall time over the calls of all threads; x1 is the throughput
// relative to one thread.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "bare_requests.h"
#include "driver/dek_ioctl.h"
#include "emulator/emulator.h"
#include "zul_crypto.h"

namespace {

constexpr int kPersona = 0;
constexpr int kRounds = 9;
// A batch runs for at least this long, so that the clock's resolution and
// the cost of reading it vanish in it.
constexpr uint64_t kBatchNs = 20000000;  // 20 ms
constexpr int kAllocationCalls = 200;
constexpr int kMaxThreads = 2;

void check(bool ok, const char* what) {
  if (!ok) {
    // Any thread may get here: the process ends at once, without running
    // exit handlers under the other threads' feet.
    (void)fprintf(stderr, "kernel path: request failed: %s\n", what);
    (void)fflush(stdout);
    _exit(1);
  }
}

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<uint64_t>(ts.tv_nsec);
}

// One figure per round. A plain array, sorted through its pointers: no
// vector iterator of doubles is passed by value (which has the ARM compiler
// note an ABI change of GCC 7.1 on every such call).
using Samples = std::array<double, kRounds>;

double median(Samples v) {
  std::sort(v.data(), v.data() + v.size());
  return (v[(kRounds - 1) / 2] + v[kRounds / 2]) / 2;
}

_key plain_dek() {
  _key dek{};
  dek.type = DEK_TYPE_PLAIN;
  dek.len = 32;
  for (uint32_t i = 0; i < dek.len; ++i) {
    dek.buf[i] = static_cast<unsigned char>(i + 1);
  }
  return dek;
}

// What every request works on: the persona's context, its descriptor, a
// plain DEK and that DEK wrapped by the module.
struct Fixture {
  _ZUL_CRYPTO* ctx = nullptr;
  int fd = -1;
  _key dek = plain_dek();
  _key edek{};
};

// One thread's records for the wraps, so that threads share nothing but
// the context and its descriptor.
struct Records {
  _key dek{}, edek{};
};

void lib_wrap(const Fixture& f, Records* r) {
  r->dek = f.dek;
  check(encrypt_dek(f.ctx, &r->dek, &r->edek) >= 0, "encrypt_dek");
}

void bare_wrap(const Fixture& f, Records* r) {
  r->dek = f.dek;
  check(zul_bench::bare_encrypt(f.fd, kPersona, &r->dek, &r->edek),
        "DEK_ENCRYPT_DEK");
}

struct Case {
  const char* op;
  std::function<void()> lib, bare;
};

std::vector<Case> make_cases(Fixture* f) {
  static Records wrap;
  static _key dek;
  static _kek kek;
  std::vector<Case> cases;
  cases.push_back({"encrypt_dek", [f] { lib_wrap(*f, &wrap); },
                   [f] { bare_wrap(*f, &wrap); }});
  cases.push_back(
      {"decrypt_edek",
       [f] {
         check(decrypt_edek(f->ctx, &f->edek, 0, &dek) == 0, "decrypt_edek");
       },
       [f] {
         check(zul_bench::bare_decrypt(f->fd, kPersona, &f->edek, &dek),
               "DEK_DECRYPT_DEK");
         dek.type = DEK_TYPE_PLAIN;
       }});
  cases.push_back({"zul_drv_get_kek",
                   [f] {
                     check(zul_drv_get_kek(f->fd, kPersona,
                                           KEK_TYPE_ECDH256_PUB, &kek) == 0,
                           "zul_drv_get_kek");
                   },
                   [f] {
                     check(zul_bench::bare_get_kek(f->fd, kPersona,
                                                   KEK_TYPE_ECDH256_PUB, &kek),
                           "DEK_GET_KEK");
                   }});
  cases.push_back({"is_kek_available",
                   [f] {
                     check(is_kek_available(f->ctx, KEK_TYPE_ECDH256_PUB) == 1,
                           "is_kek_available");
                   },
                   [f] {
                     check(zul_bench::bare_is_kek_avail(f->fd, kPersona,
                                                        KEK_TYPE_ECDH256_PUB),
                           "DEK_IS_KEK_AVAIL");
                   }});
  return cases;
}

// Nanoseconds per call of |calls| calls of |fn|.
double batch_ns(const std::function<void()>& fn, int calls) {
  const uint64_t t0 = now_ns();
  for (int i = 0; i < calls; ++i) fn();
  return static_cast<double>(now_ns() - t0) / calls;
}

// Calls per batch: doubled until a batch of |fn| lasts kBatchNs.
int calibrate(const std::function<void()>& fn) {
  int calls = 1;
  while (batch_ns(fn, calls) * calls < static_cast<double>(kBatchNs)) {
    calls *= 2;
  }
  return calls;
}

// Nanoseconds per call of |threads| threads making |calls| wraps each with
// |wrap|, all started together: wall time over all calls.
double threaded_ns(const Fixture& f, void (*wrap)(const Fixture&, Records*),
                   int threads, int calls) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      Records r;
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) wrap(f, &r);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const uint64_t t0 = now_ns();
  go.store(true);
  for (std::thread& th : pool) th.join();
  return static_cast<double>(now_ns() - t0) / (threads * calls);
}

// Runs |lib| and |bare| one after the other, |lib| first when |lib_first|.
void in_turn(bool lib_first, const std::function<void()>& lib,
             const std::function<void()>& bare) {
  (lib_first ? lib : bare)();
  (lib_first ? bare : lib)();
}

// Heap allocations per call of |fn| on this thread, once it has run.
double allocations_per_call(const std::function<void()>& fn) {
  fn();
  const unsigned long before = zul_bench::thread_allocations();
  for (int i = 0; i < kAllocationCalls; ++i) fn();
  return static_cast<double>(zul_bench::thread_allocations() - before) /
         kAllocationCalls;
}

void print_heading() {
  utsname u{};
  const bool named = uname(&u) == 0;
  (void)printf(
      "kernel path on %s: Linux %s %s, %ld processors; median of %d "
      "rounds\n",
      zul::kDekDevicePath, named ? u.release : "?", named ? u.machine : "?",
      sysconf(_SC_NPROCESSORS_ONLN), kRounds);
}

}  // namespace

int main() {
  zul_control::reset();
  check(zul_control::add_persona(kPersona), "persona");
  Fixture f;
  f.ctx = new_ZUL_CRYPTO(kPersona);
  check(f.ctx != nullptr, "new_ZUL_CRYPTO");
  f.fd = f.ctx->fd;
  {
    _key dek = f.dek;
    check(encrypt_dek(f.ctx, &dek, &f.edek) >= 0, "first wrap");
  }
  const std::vector<Case> cases = make_cases(&f);
  const size_t n = cases.size();

  // Both variants of a case run the same number of calls per batch.
  std::vector<int> calls(n);
  for (size_t c = 0; c < n; ++c) calls[c] = calibrate(cases[c].lib);
  std::vector<Samples> lib(n), bare(n);
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < n; ++k) {
      const size_t c = (k + static_cast<size_t>(round)) % n;
      in_turn(
          round % 2 == 0,
          [&] { lib[c][round] = batch_ns(cases[c].lib, calls[c]); },
          [&] { bare[c][round] = batch_ns(cases[c].bare, calls[c]); });
    }
  }

  // The wraps from 1 to kMaxThreads threads, interleaved the same way, each
  // thread making as many calls as a batch of the single wrap (cases[0]).
  const int wrap_calls = calls[0];
  std::array<Samples, kMaxThreads + 1> lib_t{}, bare_t{};
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kMaxThreads; ++k) {
      const int threads = 1 + (k + round) % kMaxThreads;
      in_turn(
          round % 2 == 0,
          [&] {
            lib_t[threads][round] =
                threaded_ns(f, lib_wrap, threads, wrap_calls);
          },
          [&] {
            bare_t[threads][round] =
                threaded_ns(f, bare_wrap, threads, wrap_calls);
          });
    }
  }

  print_heading();
  (void)printf("%-18s %10s %10s %9s %12s\n", "op", "lib_ns", "bare_ns",
               "lib/bare", "allocs/call");
  for (size_t c = 0; c < n; ++c) {
    const double l = median(lib[c]), b = median(bare[c]);
    (void)printf("%-18s %10.0f %10.0f %9.3f %12g\n", cases[c].op, l, b, b / l,
                 allocations_per_call(cases[c].lib));
  }
  (void)printf(
      "encrypt_dek on one shared context: throughput relative to "
      "one thread (%d calls per thread)\n",
      wrap_calls);
  (void)printf("%-7s %12s %7s %12s %7s\n", "threads", "lib_ns/call", "lib_x1",
               "bare_ns/call", "bare_x1");
  const double lib_one = median(lib_t[1]), bare_one = median(bare_t[1]);
  for (int threads = 1; threads <= kMaxThreads; ++threads) {
    const double l = median(lib_t[threads]), b = median(bare_t[threads]);
    (void)printf("%-7d %12.0f %7.2f %12.0f %7.2f\n", threads, l, lib_one / l, b,
                 bare_one / b);
  }
  free_ZUL_CRYPTO(f.ctx);
  zul_control::reset();
  return 0;
}
