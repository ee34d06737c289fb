// Writes the seed corpus of every fuzz target: valid records made from the
// fixed keys by the reference wrappers, in each target's input layout (see
// the comment at the top of each *_fuzzer.cc). Deterministic: the same
// files on every build.
//
// Usage: zul_fuzz_seeds OUTDIR   (creates OUTDIR/<target>/seed-NNN)

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "support/fuzz_support.h"

namespace {

using zul_fuzz::Bytes;
using zul_fuzz::InputWriter;

std::map<std::string, std::vector<Bytes>> g_seeds;

void add(const char* target, const InputWriter& w) {
  g_seeds[target].push_back(w.data());
}

Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
  return b;
}

std::array<uint8_t, 32> eph(const char* label, uint8_t i) {
  return zul_fuzz::derive(label, i);
}

const size_t kEcdhLens[] = {1, 15, 16, 32, 47, 48, 63, 79};

void ecdh_decrypt_edek() {
  const auto& k = zul_fuzz::fixed_keys();
  uint8_t i = 0;
  for (size_t n : kEcdhLens) {
    auto e = eph("seed ecdh", i++);
    _key rec = zul_fuzz::ref_ecdh_wrap(pattern(n, i), k.ecdh_pub, e.data());
    add("ecdh_decrypt_edek", InputWriter().u8(0).u8(0xA5).record(rec));
  }
  add("ecdh_decrypt_edek", InputWriter().u8(1).u8(0x5A).record(k.ecdh_priv));
  _kek padded = k.ecdh_priv;  // the scalar with a leading zero byte
  padded.len = 33;
  padded.buf[0] = 0;
  memcpy(padded.buf + 1, k.ecdh_priv.buf, 32);
  add("ecdh_decrypt_edek", InputWriter().u8(1).u8(0x11).record(padded));
  for (size_t n : kEcdhLens) {
    Bytes dek = pattern(n, 3);
    add("ecdh_decrypt_edek", InputWriter()
                                 .u8(2)
                                 .u8(0x33)
                                 .u8(static_cast<uint8_t>(n - 1))
                                 .bytes(dek.data(), dek.size())
                                 .u8(0));
  }
  // Mutations on ignored bytes: behind the payload and in the zero tail of
  // dpub.
  Bytes dek = pattern(32, 9);
  add("ecdh_decrypt_edek", InputWriter()
                               .u8(2)
                               .u8(0x44)
                               .u8(31)
                               .bytes(dek.data(), dek.size())
                               .u8(2)
                               .u16(400)
                               .u8(0xFF)
                               .u16(200)
                               .u8(0x01));
}

void write_all(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    perror(dir.c_str());
    exit(1);
  }
  for (const auto& [target, seeds] : g_seeds) {
    std::string sub = dir + "/" + target;
    if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
      perror(sub.c_str());
      exit(1);
    }
    for (size_t i = 0; i < seeds.size(); ++i) {
      char name[32];
      snprintf(name, sizeof(name), "/seed-%03zu", i);
      std::string path = sub + name;
      FILE* f = fopen(path.c_str(), "wb");
      if (!f || fwrite(seeds[i].data(), 1, seeds[i].size(), f) !=
                    seeds[i].size() ||
          fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  ecdh_decrypt_edek();
  write_all(argv[1]);
  return 0;
}
