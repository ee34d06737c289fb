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

void BM_AesEncrypt32(benchmark::State& state) {
  unsigned char key[32] = {1}, iv[16] = {}, in[32] = {2}, out[48];
  for (auto _ : state)
    benchmark::DoNotOptimize(aes_encrypt(in, 32, key, iv, out));
}
BENCHMARK(BM_AesEncrypt32);

void BM_Sha256_4k(benchmark::State& state) {
  static unsigned char data[4096];
  unsigned char out[32];
  for (auto _ : state)
    benchmark::DoNotOptimize(hashSHA256(out, data, sizeof data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          sizeof data);
}
BENCHMARK(BM_Sha256_4k);

void BM_GenerateDek(benchmark::State& state) {
  _key dek{};
  for (auto _ : state) benchmark::DoNotOptimize(generate_dek(&dek));
}
BENCHMARK(BM_GenerateDek);

void BM_EcdhWrap(benchmark::State& state) {
  _kek pub{}, priv{};
  ecdh_GenKeyPair(&pub, &priv);
  _key dek = plain_dek(32), edek{};
  for (auto _ : state)
    benchmark::DoNotOptimize(ecdh_encryptDEK(&dek, &edek, &pub));
}
BENCHMARK(BM_EcdhWrap);

void BM_EcdhUnwrap(benchmark::State& state) {
  _kek pub{}, priv{};
  ecdh_GenKeyPair(&pub, &priv);
  _key dek = plain_dek(32), edek{}, back{};
  ecdh_encryptDEK(&dek, &edek, &pub);
  for (auto _ : state)
    benchmark::DoNotOptimize(ecdh_decryptEDEK(&edek, &back, &priv));
}
BENCHMARK(BM_EcdhUnwrap);

void BM_DhWrap(benchmark::State& state) {
  _kek pub{}, priv{};
  dh_GenKeyPair(&pub, &priv);
  _key dek = plain_dek(32), edek{};
  for (auto _ : state)
    benchmark::DoNotOptimize(dh_encryptDEK(&dek, &edek, &pub));
}
BENCHMARK(BM_DhWrap)->Unit(benchmark::kMillisecond);

void BM_RsaWrapUnwrap(benchmark::State& state) {
  static _kek pair = [] {
    _kek k{};
    rsa_genKeyPair(&k, 2048);
    return k;
  }();
  _key dek = plain_dek(32), edek{}, back{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(rsa_encryptByPub(&dek, &edek, &pair));
    benchmark::DoNotOptimize(rsa_decryptByPair(&edek, &back, &pair));
  }
}
BENCHMARK(BM_RsaWrapUnwrap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
