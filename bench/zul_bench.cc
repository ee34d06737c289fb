// SPDX-License-Identifier: Apache-2.0
// Timings of every exported operation against its raw limit and per-call
// ceiling (see cases.h), all registered here and run interleaved; thread
// scaling of ECDH wrapping and the kernel path on one shared context.
// Not part of the test suite: scripts/bench.sh runs it and states the
// ratios.
//   build/.../bench/zul_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <thread>

#include "alloc_count.h"
#include "cases.h"

namespace {

// Heap allocations of one call of |op|, after one call that settles
// one-time state.
double allocations_per_call(const std::function<void()>& op) {
  op();
  constexpr int kCalls = 3;
  const unsigned long before = zul_bench::thread_allocations();
  for (int i = 0; i < kCalls; ++i) op();
  return static_cast<double>(zul_bench::thread_allocations() - before) / kCalls;
}

void run(benchmark::State& state, const std::function<void()>& op) {
  const double allocs = allocations_per_call(op);
  for (auto iteration : state) {
    static_cast<void>(iteration);
    op();
  }
  state.counters["allocs"] = allocs;
}

void register_cases(const std::vector<zul_bench::Case>& cases) {
  for (const zul_bench::Case& c : cases) {
    for (const auto& v : zul_bench::variants(c)) {
      std::function<void()> op = v.second;
      benchmark::RegisterBenchmark((c.op + "/" + v.first).c_str(),
                                   [op](benchmark::State& s) { run(s, op); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

// The same operation from 1, 2, 4 ... threads on shared records: ECDH
// wrapping under one KEK, and the kernel path on one context (library) or
// one descriptor (bare request).
void register_threads(const std::shared_ptr<zul_bench::Fixture>& fx) {
  zul_bench::Fixture* f = fx.get();
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> counts;
  for (int n = 1; n <= 8 && n <= cores; n *= 2) counts.push_back(n);
  auto add = [&](const char* name,
                 const std::function<void(_key*, _key*)>& op) {
    auto* b = benchmark::RegisterBenchmark(name, [op, f](benchmark::State& s) {
      _key dek = f->dek32, edek{};
      for (auto iteration : s) {
        static_cast<void>(iteration);
        dek = f->dek32;
        op(&dek, &edek);
      }
      s.SetItemsProcessed(s.iterations());
    });
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    for (int n : counts) b->Threads(n);
  };
  add("threads_ecdh_encryptDEK/lib", [f](_key* dek, _key* edek) {
    zul_bench::check(ecdh_encryptDEK(dek, edek, &f->ecdh_pub) == 0, "wrap");
  });
  add("threads_ecdh_encryptDEK/percall", [f](_key* dek, _key* edek) {
    zul_bench::ecdh_wrap_steps(nullptr, f->ecdh_pub, *dek, edek);
  });
  add("threads_encrypt_dek/lib", [f](_key* dek, _key* edek) {
    zul_bench::check(encrypt_dek(f->ctx, dek, edek) >= 0, "encrypt_dek");
  });
  add("threads_encrypt_dek/raw", [f](_key* dek, _key* edek) {
    zul_bench::check(
        zul_bench::bare_encrypt(f->fd, zul_bench::kPersona, dek, edek),
        "ioctl");
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::shared_ptr<zul_bench::Fixture> fixture = zul_bench::make_fixture();
  register_cases(zul_bench::make_cases(fixture));
  register_threads(fixture);
  benchmark::AddCustomContext("backend",
                              zul::kBoringSSL ? "BoringSSL" : "OpenSSL");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
