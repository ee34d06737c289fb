// Throughput of the library's operations (not part of the test suite):
//   build/bench/zul_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <string.h>

#include "zul_crypto.h"

namespace {

_key plain_dek(unsigned int len) {
  _key dek{};
  dek.len = len;
  for (unsigned int i = 0; i < len; ++i)
    dek.buf[i] = static_cast<unsigned char>(i);
  return dek;
}

// Runs |op| once per iteration |state| asks for. The loop's element only
// counts iterations; it is read here so that it is no dead store.
template <typename Op>
void each_iteration(benchmark::State& state, const Op& op) {
  for (auto iteration : state) {
    static_cast<void>(iteration);
    op();
  }
}

void BM_AesEncrypt32(benchmark::State& state) {
  unsigned char key[32] = {1}, iv[16] = {}, in[32] = {2}, out[48];
  each_iteration(state, [&] {
    benchmark::DoNotOptimize(aes_encrypt(in, 32, key, iv, out));
  });
}
BENCHMARK(BM_AesEncrypt32);

void BM_Sha256_4k(benchmark::State& state) {
  static unsigned char data[4096];
  unsigned char out[32];
  each_iteration(state, [&] {
    benchmark::DoNotOptimize(hashSHA256(out, data, sizeof data));
  });
  state.SetBytesProcessed(state.iterations() *
                          static_cast<benchmark::IterationCount>(sizeof data));
}
BENCHMARK(BM_Sha256_4k);

void BM_GenerateDek(benchmark::State& state) {
  _key dek{};
  each_iteration(state, [&] { benchmark::DoNotOptimize(generate_dek(&dek)); });
}
BENCHMARK(BM_GenerateDek);

void BM_EcdhWrap(benchmark::State& state) {
  _kek pub{}, priv{};
  if (ecdh_GenKeyPair(&pub, &priv) != 0) {
    state.SkipWithError("key generation failed");
    return;
  }
  _key dek = plain_dek(32), edek{};
  each_iteration(state, [&] {
    benchmark::DoNotOptimize(ecdh_encryptDEK(&dek, &edek, &pub));
  });
}
BENCHMARK(BM_EcdhWrap);

void BM_EcdhUnwrap(benchmark::State& state) {
  _kek pub{}, priv{};
  _key dek = plain_dek(32), edek{}, back{};
  if (ecdh_GenKeyPair(&pub, &priv) != 0 ||
      ecdh_encryptDEK(&dek, &edek, &pub) != 0) {
    state.SkipWithError("key generation or wrapping failed");
    return;
  }
  each_iteration(state, [&] {
    benchmark::DoNotOptimize(ecdh_decryptEDEK(&edek, &back, &priv));
  });
}
BENCHMARK(BM_EcdhUnwrap);

void BM_DhWrap(benchmark::State& state) {
  _kek pub{}, priv{};
  if (dh_GenKeyPair(&pub, &priv) != 0) {
    state.SkipWithError("key generation failed");
    return;
  }
  _key dek = plain_dek(32), edek{};
  each_iteration(state, [&] {
    benchmark::DoNotOptimize(dh_encryptDEK(&dek, &edek, &pub));
  });
}
BENCHMARK(BM_DhWrap)->Unit(benchmark::kMillisecond);

void BM_RsaWrapUnwrap(benchmark::State& state) {
  static _kek pair = [] {
    _kek k{};
    rsa_genKeyPair(&k, 2048);
    return k;
  }();
  if (pair.len == 0) {
    state.SkipWithError("key generation failed");
    return;
  }
  _key dek = plain_dek(32), edek{}, back{};
  each_iteration(state, [&] {
    benchmark::DoNotOptimize(rsa_encryptByPub(&dek, &edek, &pair));
    benchmark::DoNotOptimize(rsa_decryptByPair(&edek, &back, &pair));
  });
}
BENCHMARK(BM_RsaWrapUnwrap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
