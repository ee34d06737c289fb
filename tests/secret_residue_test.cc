// Secret residue: after an operation returns, successfully or not, no copy
// of the DEK, a session key, a shared secret or a private key may remain
// in memory the library gave back: in blocks it released (scanned at
// release, before the allocator reuses them) or in the stack below the
// caller's frame (scanned right after the call returns). Built as shipped
// (-O2), so a wipe the optimiser dropped shows up here.
//
// Under OpenSSL the random generator is replaced by a fixed stream while an
// operation runs, so the ephemeral keys it draws are known in advance, and
// every allocation failure path is watched as well.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend.h"
#include "common/wipe.h"
#include "fake_driver/fake_driver.h"
#include "log_capture.h"
#include "support/alloc_hooks.h"
#include "support/alloc_random.h"
#include "support/alloc_reference.h"
#include "zul_crypto.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZUL_SANITIZED 1
#endif
#endif
#ifndef ZUL_SANITIZED
#define ZUL_SANITIZED 0
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using zul_alloc::Finding;
using zul_alloc::FixedRandom;

template <typename T>
Bytes bytes_of(const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  return Bytes(p, p + sizeof(v));
}

using zul_ref::material;
using zul_ref::sha256;

// ---------------------------------------------------------------------------
// Running a call under watch.

constexpr bool kStackChecked = !ZUL_SANITIZED;
// Under valgrind (ZUL_UNDER_VALGRIND set) the watch cannot run: it paints
// and scans dead stack frames, and valgrind's allocator replaces the hooks.
bool watch_unavailable() { return getenv("ZUL_UNDER_VALGRIND") != nullptr; }
// The call's frames start this far below the watcher's frame, leaving room
// for the painting and scanning that happen above them.
constexpr size_t kGap = size_t{32} * 1024;
constexpr size_t kRegion = size_t{256} * 1024;
constexpr unsigned char kPaint = 0x5A;

// Makes sure the pages below the stack pointer are part of the stack.
__attribute__((noinline)) void reach_down() {
  volatile unsigned char deep[kGap + kRegion + size_t{16} * 1024];
  for (size_t i = 0; i < sizeof(deep); i += 1024) deep[i] = 0;
}

__attribute__((noinline, no_sanitize_address)) void paint(unsigned char* lo,
                                                          size_t len) {
  volatile unsigned char* p = lo;
  for (size_t i = 0; i < len; ++i) p[i] = kPaint;
}

__attribute__((noinline)) void call_below(const std::function<void()>& call) {
  volatile unsigned char pad[kGap];
  pad[0] = 0;
  pad[kGap - 1] = 0;
  call();
  __asm__ volatile("" : : "r"(pad) : "memory");
}

// Runs |call| with released blocks scanned, and, where the stack can be
// watched, scans the stack below the caller afterwards, once |after| has
// run. |fail_at| is the allocation made to fail (0: none); |*reached| tells
// whether it was.
__attribute__((noinline)) std::vector<Finding> watch(
    const std::function<void()>& call, long fail_at, bool* reached,
    const std::function<void()>& after = [] {}) {
  unsigned char* const top =
      static_cast<unsigned char*>(__builtin_frame_address(0));
  unsigned char* const lo = top - kGap - kRegion;
  if (kStackChecked) {
    reach_down();
    paint(lo, kRegion);
  }
  zul_alloc::arm(fail_at);
  zul_alloc::set_scanning(true);
  call_below(call);
  zul_alloc::set_scanning(false);
  *reached = zul_alloc::disarm().failed;
  // Secrets that only the results reveal, for the stack scan.
  after();
  if (kStackChecked) zul_alloc::scan(lo, kRegion, "stack below the caller");
  return zul_alloc::take_findings();
}

// Residue that libcrypto leaves and the library cannot reach:
// - OpenSSL 3's P-256 implementation for x86-64 and ARM (ecp_nistz256.c,
//   ecp_nistz256_windowed_mul) copies each scalar of a point multiplication
//   into a 33-byte heap block (little-endian, hence "reversed" here) and
//   releases it with OPENSSL_free, uncleared. Every ECDH agreement passes
//   the private scalar through it. BoringSSL, the Android backend, clears
//   every block it releases.
bool known_libcrypto_residue(const Finding& f) {
  return f.where.find("libcrypto block of 33 bytes allocated at ") == 0 &&
         f.where.find("ecp_nistz256.c") != std::string::npos;
}

// Drops the known residue from |findings|, counting it in |*known|.
std::vector<Finding> unexpected(const std::vector<Finding>& findings,
                                long* known) {
  std::vector<Finding> out;
  for (const Finding& f : findings) {
    if (known_libcrypto_residue(f)) {
      ++*known;
    } else {
      out.push_back(f);
    }
  }
  return out;
}

std::string describe(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += "  " + f.secret + " in " + f.where + " at offset " +
           std::to_string(f.offset) + "\n";
  }
  return out;
}

// Prepare() draws its inputs from the first stream; the call, and whatever
// Prepare() learns of it in advance, from the second.
constexpr uint64_t kSetupSeed = 0x5E7;
constexpr uint64_t kCallSeed = 0x5EC12E7;

// ---------------------------------------------------------------------------
// Scenarios. Prepare() makes the inputs and registers the secrets, outside
// any watch; Call() is the watched call. Both run under the same fixed
// random stream, so what Prepare() learns from the generator is what the
// call will draw.
class Scenario {
 public:
  virtual ~Scenario() = default;
  virtual void Prepare() = 0;
  virtual void Call() = 0;
  // Registers the secrets the results reveal (after the call, before the
  // stack scan; its own frames stay above the scanned region).
  virtual void After() {}
  // False for a call that must draw from libcrypto's own generator.
  virtual bool fixed_random() const { return true; }
  // False when the fixed stream did not reproduce what Prepare() learned.
  virtual bool consistent() const { return true; }
};

void secret(const std::string& name, const Bytes& bytes) {
  zul_alloc::add_secret(name, bytes);
}

void secret(const std::string& name, const uint8_t* p, size_t len) {
  zul_alloc::add_secret(name, Bytes(p, p + len));
}

Bytes aes_key() { return material("residue aes key", 32); }
Bytes plain_dek() { return material("residue dek", 32); }

class AesEncrypt : public Scenario {
 public:
  void Prepare() override {
    key_ = aes_key();
    plain_ = plain_dek();
    secret("AES key", key_);
    secret("DEK", plain_);
  }
  void Call() override {
    unsigned char iv[16] = {};
    aes_encrypt(plain_.data(), 32, key_.data(), iv, out_);
  }

 private:
  Bytes key_, plain_;
  unsigned char out_[48];
};

class AesDecrypt : public Scenario {
 public:
  explicit AesDecrypt(bool damaged) : damaged_(damaged) {}
  void Prepare() override {
    key_ = aes_key();
    const Bytes plain = plain_dek();
    unsigned char iv[16] = {};
    Bytes in = plain;
    ASSERT_EQ(aes_encrypt(in.data(), 32, key_.data(), iv, cipher_), 48);
    // A damaged last block fails the padding check after the first two
    // blocks have decrypted to DEK bytes.
    if (damaged_) cipher_[47] ^= 0x01;
    secret("AES key", key_);
    secret("DEK", plain);
  }
  void Call() override {
    unsigned char iv[16] = {};
    aes_decrypt(cipher_, 48, key_.data(), iv, out_);
    // The caller's output buffer is the caller's to wipe.
    zul::wipe(out_, sizeof(out_));
  }

 private:
  bool damaged_;
  Bytes key_;
  unsigned char cipher_[48];
  unsigned char out_[48];
};

class Sha256Secret : public Scenario {
 public:
  void Prepare() override {
    input_ = material("residue shared secret", 32);
    secret("hashed secret", input_);
    secret("its digest", sha256(input_));
  }
  void Call() override {
    hashSHA256(out_, input_.data(), 32);
    zul::wipe(out_, sizeof(out_));
  }

 private:
  Bytes input_;
  unsigned char out_[32];
};

class HmacKey : public Scenario {
 public:
  explicit HmacKey(size_t key_len) : key_len_(key_len) {}
  void Prepare() override {
    key_ = material("residue hmac key", key_len_);
    secret("HMAC key", key_);
    if (key_len_ > 64) secret("hashed HMAC key", sha256(key_));
  }
  void Call() override {
    static const unsigned char kData[] = "data";
    hmacSHA256(out_, kData, 4, key_.data(), static_cast<unsigned>(key_len_));
  }

 private:
  size_t key_len_;
  Bytes key_;
  unsigned char out_[32];
};

class GenerateDek : public Scenario {
 public:
  explicit GenerateDek(bool system_random) : system_random_(system_random) {}
  bool fixed_random() const override { return !system_random_; }
  void Prepare() override {
    // The generator's next 32 bytes are the DEK.
    _key probe;
    memset(&probe, 0, sizeof(probe));
    if (fixed_random() && FixedRandom::available()) {
      FixedRandom::restart(kCallSeed);
      ASSERT_EQ(generate_dek(&probe), 0);
      secret("generated DEK", probe.buf, 32);
    }
    memset(&dek_, 0, sizeof(dek_));
  }
  void Call() override {
    generate_dek(&dek_);
    // Without a fixed stream the DEK is known only now; the stack scan
    // still sees it.
    if ((!fixed_random() || !FixedRandom::available()) && dek_.len == 32) {
      secret("generated DEK", dek_.buf, 32);
    }
    zul::wipe_object(dek_);
  }

 private:
  bool system_random_;
  _key dek_;
};

// Kernel path, through the emulated driver.
constexpr int kUser = 4242;

class Kernel : public Scenario {
 public:
  enum Kind { kEncrypt, kDecrypt, kDecryptRefused, kGetPrivateKek };
  explicit Kernel(Kind kind) : kind_(kind) {}
  ~Kernel() override {
    if (ctx_.fd >= 0) close(ctx_.fd);
  }
  void Prepare() override {
    zul_fake::reset();
    ASSERT_TRUE(zul_fake::add_persona(kUser));
    memset(&ctx_, 0, sizeof(ctx_));
    ctx_.userid = kUser;
    ctx_.fd = open("/dev/dek_req", O_RDWR | O_CLOEXEC);
    ASSERT_GE(ctx_.fd, 0);
    const Bytes dek = plain_dek();
    memset(&dek_, 0, sizeof(dek_));
    dek_.len = 32;
    memcpy(dek_.buf, dek.data(), 32);
    secret("DEK", dek);
    if (kind_ == kDecrypt || kind_ == kDecryptRefused) {
      ASSERT_GE(encrypt_dek(&ctx_, &dek_, &edek_), 0);
      if (kind_ == kDecryptRefused) edek_.buf[20] ^= 1;
      zul::wipe_object(dek_);
    }
    if (kind_ == kGetPrivateKek) {
      const Bytes kek = zul_fake::kek_bytes(kUser, KEK_TYPE_ECDH256_PRIV);
      _kek k;
      memcpy(&k, kek.data(), sizeof(k));
      secret("private KEK", k.buf, k.len);
    }
    zul_fake::clear_requests();
  }
  void Call() override {
    switch (kind_) {
      case kEncrypt:
        encrypt_dek(&ctx_, &dek_, &edek_);
        break;
      case kDecrypt:
      case kDecryptRefused:
        decrypt_edek(&ctx_, &edek_, 0, &dek_);
        break;
      case kGetPrivateKek:
        zul_drv_get_kek(ctx_.fd, kUser, KEK_TYPE_ECDH256_PRIV, &kek_);
        zul::wipe_object(kek_);
        break;
    }
    zul::wipe_object(dek_);
  }

 private:
  Kind kind_;
  _ZUL_CRYPTO ctx_{};
  _key dek_{};
  _key edek_{};
  _kek kek_{};
};

// ---------------------------------------------------------------------------
// ECDH.

template <typename Record>
Bytes key_of(const Record& r) {
  return Bytes(r.buf, r.buf + (r.len <= sizeof(r.buf) ? r.len : 0));
}

// Registers the secrets of an agreement of |d| with the point |q|: the
// shared x coordinate and its digest, the session key.
void agreement_secrets(const std::string& what, const Bytes& d,
                       const Bytes& q) {
  const Bytes x = zul_ref::p256_shared_x(d, q);
  if (x.empty()) return;
  secret(what + " shared secret", x);
  secret(what + " session key", sha256(x));
}

// The ephemeral public key stored in a wrapped DEK of either payload.
Bytes stored_public_key(const _key& edek) {
  uint32_t dpub_len;
  memcpy(&dpub_len, edek.buf + 4, 4);
  const size_t at = edek.len == sizeof(dh_payload64)
                        ? offsetof(dh_payload64, dpub)
                        : offsetof(dh_payload, dpub);
  if (dpub_len > 256) return {};
  return Bytes(edek.buf + at, edek.buf + at + dpub_len);
}

struct EcdhPair {
  _kek pub, priv;
  void Generate() { EXPECT_EQ(ecdh_GenKeyPair(&pub, &priv), 0); }
};

class EcdhKeyGen : public Scenario {
 public:
  explicit EcdhKeyGen(bool short_records) : short_(short_records) {}
  void Prepare() override {
    if (!FixedRandom::available()) return;
    FixedRandom::restart(kCallSeed);
    EcdhPair probe;
    probe.Generate();
    learned_ = key_of(probe.priv);
    secret("private scalar", learned_);
  }
  void Call() override {
    if (short_) {
      ecdh_gen_keypair(&spub_, &spriv_);
    } else {
      ecdh_GenKeyPair(&pub_, &priv_);
    }
  }
  void After() override {
    const Bytes d = short_ ? key_of(spriv_) : key_of(priv_);
    if (!d.empty()) secret("private scalar", d);
    if (!learned_.empty() && !d.empty()) consistent_ = d == learned_;
  }
  bool consistent() const override { return consistent_; }

 private:
  bool short_;
  _kek pub_{}, priv_{};
  _kek_short spub_{}, spriv_{};
  Bytes learned_;
  bool consistent_ = true;
};

// The ephemeral pair a wrap or a fresh-pair derivation will draw first.
Bytes learn_ephemeral_scalar(Bytes* pub) {
  if (!FixedRandom::available()) return {};
  FixedRandom::restart(kCallSeed);
  EcdhPair probe;
  probe.Generate();
  *pub = key_of(probe.pub);
  return key_of(probe.priv);
}

class EcdhWrap : public Scenario {
 public:
  explicit EcdhWrap(unsigned dek_len) : dek_len_(dek_len) {}
  void Prepare() override {
    kek_.Generate();
    dek_.type = DEK_TYPE_PLAIN;
    dek_.len = dek_len_;
    const Bytes plain = material("residue ecdh dek", dek_len_);
    memcpy(dek_.buf, plain.data(), dek_len_);
    secret("DEK", plain);
    const Bytes d = learn_ephemeral_scalar(&learned_pub_);
    if (!d.empty()) {
      secret("ephemeral scalar", d);
      agreement_secrets("wrap", d, key_of(kek_.pub));
    }
  }
  void Call() override { ecdh_encryptDEK(&dek_, &edek_, &kek_.pub); }
  void After() override {
    if (edek_.type != DEK_TYPE_ECDH256_ENC) return;
    const Bytes dpub = stored_public_key(edek_);
    agreement_secrets("wrap", key_of(kek_.priv), dpub);
    if (!learned_pub_.empty()) consistent_ = dpub == learned_pub_;
  }
  bool consistent() const override { return consistent_; }

 private:
  unsigned dek_len_;
  EcdhPair kek_;
  _key dek_{}, edek_{};
  Bytes learned_pub_;
  bool consistent_ = true;
};

class EcdhUnwrap : public Scenario {
 public:
  explicit EcdhUnwrap(bool right_key) : right_key_(right_key) {}
  void Prepare() override {
    kek_.Generate();
    other_.Generate();
    _key dek{};
    dek.len = 32;
    const Bytes plain = material("residue ecdh dek", 32);
    memcpy(dek.buf, plain.data(), 32);
    ASSERT_EQ(ecdh_encryptDEK(&dek, &edek_, &kek_.pub), 0);
    const Bytes dpub = stored_public_key(edek_);
    _kek& used = right_key_ ? kek_.priv : other_.priv;
    secret("DEK", plain);
    secret("private KEK", key_of(used));
    agreement_secrets("unwrap", key_of(used), dpub);
  }
  void Call() override {
    ecdh_decryptEDEK(&edek_, &out_, right_key_ ? &kek_.priv : &other_.priv);
    zul::wipe_object(out_);
  }

 private:
  bool right_key_;
  EcdhPair kek_, other_;
  _key edek_{}, out_{};
};

class EcdhDerive : public Scenario {
 public:
  explicit EcdhDerive(bool fresh_pair) : fresh_pair_(fresh_pair) {}
  void Prepare() override {
    kek_.Generate();
    if (fresh_pair_) {
      request_.type = DEK_TYPE_SS_REQUEST;
      const Bytes d = learn_ephemeral_scalar(&learned_pub_);
      if (!d.empty()) {
        secret("ephemeral scalar", d);
        agreement_secrets("derived", d, key_of(kek_.pub));
      }
    } else {
      _kek_short pub, priv;
      ASSERT_EQ(ecdh_gen_keypair(&pub, &priv), 0);
      request_.type = DEK_TYPE_ECDH256_ENC;
      request_.len = sizeof(_kek_short);
      memcpy(request_.buf, &pub, sizeof(pub));
      secret("private KEK", key_of(kek_.priv));
      agreement_secrets("derived", key_of(kek_.priv), key_of(pub));
    }
  }
  void Call() override {
    ecdh_deriveSS(&request_, &result_, fresh_pair_ ? &kek_.pub : &kek_.priv);
  }
  void After() override {
    if (!fresh_pair_ || result_.type != DEK_TYPE_SS_WITH_PUB) return;
    _kek_short fresh;
    memcpy(&fresh, result_.buf, sizeof(fresh));
    agreement_secrets("derived", key_of(kek_.priv), key_of(fresh));
    if (!learned_pub_.empty()) consistent_ = key_of(fresh) == learned_pub_;
  }
  bool consistent() const override { return consistent_; }

 private:
  bool fresh_pair_;
  EcdhPair kek_;
  _key request_{}, result_{};
  Bytes learned_pub_;
  bool consistent_ = true;
};

// ---------------------------------------------------------------------------
// DH group 14.

Bytes dh_prime() {
  DH* dh = get_DH();
  Bytes p = dh ? zul_ref::dh_prime(dh) : Bytes();
  DH_free(dh);
  return p;
}

// Registers the secrets of the agreement of exponent |x| with |y|: the
// shared secret z and the session key, its first 32 bytes.
void dh_agreement_secrets(const std::string& what, const Bytes& x,
                          const Bytes& y) {
  const Bytes z = zul_ref::mod_exp(y, x, dh_prime());
  if (z.size() < 32) return;
  secret(what + " shared secret", z);
  secret(what + " session key", Bytes(z.begin(), z.begin() + 32));
}

struct DhPair {
  _kek pub, priv;
  void Generate() { EXPECT_EQ(dh_GenKeyPair(&pub, &priv), 0); }
};

// The pair a DH key generation or wrap will draw first.
DhPair learn_dh_pair() {
  DhPair probe{};
  if (!FixedRandom::available()) return probe;
  FixedRandom::restart(kCallSeed);
  probe.Generate();
  return probe;
}

class DhKeyGen : public Scenario {
 public:
  void Prepare() override {
    learned_ = key_of(learn_dh_pair().priv);
    if (!learned_.empty()) secret("private exponent", learned_);
  }
  void Call() override { dh_GenKeyPair(&pub_, &priv_); }
  void After() override {
    if (priv_.type != KEK_TYPE_DH_PRIV) return;
    secret("private exponent", key_of(priv_));
    if (!learned_.empty()) consistent_ = key_of(priv_) == learned_;
  }
  bool consistent() const override { return consistent_; }

 private:
  _kek pub_{}, priv_{};
  Bytes learned_;
  bool consistent_ = true;
};

class DhWrap : public Scenario {
 public:
  void Prepare() override {
    kek_.Generate();
    dek_.len = 32;
    const Bytes plain = material("residue dh dek", 32);
    memcpy(dek_.buf, plain.data(), 32);
    secret("DEK", plain);
    const DhPair eph = learn_dh_pair();
    learned_pub_ = key_of(eph.pub);
    if (!learned_pub_.empty()) {
      secret("ephemeral exponent", key_of(eph.priv));
      dh_agreement_secrets("wrap", key_of(eph.priv), key_of(kek_.pub));
    }
  }
  void Call() override { dh_encryptDEK(&dek_, &edek_, &kek_.pub); }
  void After() override {
    if (edek_.type != DEK_TYPE_DH_ENC) return;
    dh_payload p;
    memcpy(&p, edek_.buf, sizeof(p));
    const Bytes dpub(p.dpub, p.dpub + (p.dpub_len <= 256 ? p.dpub_len : 0));
    dh_agreement_secrets("wrap", key_of(kek_.priv), dpub);
    if (!learned_pub_.empty()) consistent_ = dpub == learned_pub_;
  }
  bool consistent() const override { return consistent_; }

 private:
  DhPair kek_{};
  _key dek_{}, edek_{};
  Bytes learned_pub_;
  bool consistent_ = true;
};

class DhUnwrap : public Scenario {
 public:
  explicit DhUnwrap(bool right_key) : right_key_(right_key) {}
  void Prepare() override {
    kek_.Generate();
    other_.Generate();
    _key dek{};
    dek.len = 32;
    const Bytes plain = material("residue dh dek", 32);
    memcpy(dek.buf, plain.data(), 32);
    ASSERT_EQ(dh_encryptDEK(&dek, &edek_, &kek_.pub), 0);
    dh_payload p;
    memcpy(&p, edek_.buf, sizeof(p));
    const _kek& used = right_key_ ? kek_.priv : other_.priv;
    secret("DEK", plain);
    secret("private KEK", key_of(used));
    dh_agreement_secrets("unwrap", key_of(used),
                         Bytes(p.dpub, p.dpub + p.dpub_len));
  }
  void Call() override {
    dh_decryptEDEK(&edek_, &out_, right_key_ ? &kek_.priv : &other_.priv);
    zul::wipe_object(out_);
  }

 private:
  bool right_key_;
  DhPair kek_{}, other_{};
  _key edek_{}, out_{};
};

// ---------------------------------------------------------------------------
// RSA.

// Registers the private exponent and the primes of the pair in |kek|.
void rsa_pair_secrets(const _kek& kek) {
  zul_ref::RsaBlob blob;
  if (!zul_ref::read_rsa_blob(kek.buf, kek.len, &blob)) return;
  secret("private exponent", blob.d);
  Bytes p, q;
  if (zul_ref::rsa_factor(blob, &p, &q)) {
    secret("prime p", p);
    secret("prime q", q);
  }
}

class RsaKeyGen : public Scenario {
 public:
  explicit RsaKeyGen(int bits) : bits_(bits) {}
  void Prepare() override {
    if (!FixedRandom::available()) return;
    FixedRandom::restart(kCallSeed);
    rsa_genKeyPair(&learned_, bits_);
    ASSERT_NE(learned_.len, 0u);
    rsa_pair_secrets(learned_);
  }
  void Call() override { rsa_genKeyPair(&kek_, bits_); }
  void After() override {
    if (kek_.len == 0) return;
    rsa_pair_secrets(kek_);
    if (learned_.len != 0) {
      consistent_ = memcmp(kek_.buf, learned_.buf, kek_.len) == 0;
    }
  }
  bool consistent() const override { return consistent_; }

 private:
  int bits_;
  _kek kek_{}, learned_{};
  bool consistent_ = true;
};

// One 2048-bit pair for the wrap and unwrap scenarios, and a second one.
const _kek& rsa_pair(int which) {
  static const _kek* pairs = [] {
    _kek* k = new _kek[2]();
    rsa_genKeyPair(&k[0], 2048);
    rsa_genKeyPair(&k[1], 2048);
    return k;
  }();
  return pairs[which];
}

class RsaWrap : public Scenario {
 public:
  void Prepare() override {
    pair_ = rsa_pair(0);
    dek_.len = 32;
    const Bytes plain = material("residue rsa dek", 32);
    memcpy(dek_.buf, plain.data(), 32);
    secret("DEK", plain);
  }
  void Call() override { rsa_encryptByPub(&dek_, &edek_, &pair_); }

 private:
  _kek pair_{};
  _key dek_{}, edek_{};
};

class RsaUnwrap : public Scenario {
 public:
  explicit RsaUnwrap(bool right_key) : right_key_(right_key) {}
  void Prepare() override {
    pair_ = rsa_pair(right_key_ ? 0 : 1);
    _kek pub = rsa_pair(0);
    _key dek{};
    dek.len = 32;
    const Bytes plain = material("residue rsa dek", 32);
    memcpy(dek.buf, plain.data(), 32);
    ASSERT_EQ(rsa_encryptByPub(&dek, &edek_, &pub), 0);
    secret("DEK", plain);
    zul_ref::RsaBlob blob;
    ASSERT_TRUE(zul_ref::read_rsa_blob(pair_.buf, pair_.len, &blob));
    secret("private exponent", blob.d);
  }
  void Call() override {
    rsa_decryptByPair(&edek_, &out_, &pair_);
    zul::wipe_object(out_);
  }

 private:
  bool right_key_;
  _kek pair_{};
  _key edek_{}, out_{};
};

// ---------------------------------------------------------------------------

struct Case {
  const char* name;
  std::function<std::unique_ptr<Scenario>()> make;
  bool sweep_failures;  // also watch every allocation failure path
};

// Names the case in gtest messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"aes_encrypt", [] { return std::make_unique<AesEncrypt>(); }, true},
    {"aes_decrypt", [] { return std::make_unique<AesDecrypt>(false); }, true},
    {"aes_decrypt_damaged", [] { return std::make_unique<AesDecrypt>(true); },
     true},
    {"hashSHA256", [] { return std::make_unique<Sha256Secret>(); }, false},
    {"hmacSHA256", [] { return std::make_unique<HmacKey>(32); }, true},
    {"hmacSHA256_long_key", [] { return std::make_unique<HmacKey>(100); },
     true},
    {"generate_dek", [] { return std::make_unique<GenerateDek>(false); }, true},
    {"generate_dek_system_random",
     [] { return std::make_unique<GenerateDek>(true); }, false},
    {"ecdh_GenKeyPair", [] { return std::make_unique<EcdhKeyGen>(false); },
     true},
    {"ecdh_gen_keypair", [] { return std::make_unique<EcdhKeyGen>(true); },
     true},
    {"ecdh_encryptDEK", [] { return std::make_unique<EcdhWrap>(32); }, true},
    {"ecdh_encryptDEK_64", [] { return std::make_unique<EcdhWrap>(64); },
     false},
    {"ecdh_decryptEDEK", [] { return std::make_unique<EcdhUnwrap>(true); },
     true},
    {"ecdh_decryptEDEK_wrong_key",
     [] { return std::make_unique<EcdhUnwrap>(false); }, false},
    {"ecdh_deriveSS_fresh_pair",
     [] { return std::make_unique<EcdhDerive>(true); }, true},
    {"ecdh_deriveSS_given_key",
     [] { return std::make_unique<EcdhDerive>(false); }, true},
    {"dh_GenKeyPair", [] { return std::make_unique<DhKeyGen>(); }, true},
    {"dh_encryptDEK", [] { return std::make_unique<DhWrap>(); }, true},
    {"dh_decryptEDEK", [] { return std::make_unique<DhUnwrap>(true); }, true},
    {"dh_decryptEDEK_wrong_key",
     [] { return std::make_unique<DhUnwrap>(false); }, false},
    {"rsa_genKeyPair", [] { return std::make_unique<RsaKeyGen>(2048); }, false},
    {"rsa_genKeyPair_1024", [] { return std::make_unique<RsaKeyGen>(1024); },
     true},
    {"rsa_encryptByPub", [] { return std::make_unique<RsaWrap>(); }, true},
    {"rsa_decryptByPair", [] { return std::make_unique<RsaUnwrap>(true); },
     true},
    {"rsa_decryptByPair_wrong_key",
     [] { return std::make_unique<RsaUnwrap>(false); }, false},
    {"encrypt_dek", [] { return std::make_unique<Kernel>(Kernel::kEncrypt); },
     false},
    {"decrypt_edek", [] { return std::make_unique<Kernel>(Kernel::kDecrypt); },
     false},
    {"decrypt_edek_refused",
     [] { return std::make_unique<Kernel>(Kernel::kDecryptRefused); }, false},
    {"zul_drv_get_kek_private",
     [] { return std::make_unique<Kernel>(Kernel::kGetPrivateKek); }, false},
};

struct Watched {
  std::vector<Finding> findings;
  bool failure_reached = false;
  bool consistent = true;
};

// Prepares a fresh scenario and watches its call. |fail_at| as for watch().
Watched run_once(const Case& c, long fail_at) {
  zul_alloc::clear_secrets();
  std::unique_ptr<Scenario> s = c.make();
  Watched w;
  {
    std::unique_ptr<FixedRandom> fixed;
    if (s->fixed_random()) fixed = std::make_unique<FixedRandom>(kSetupSeed);
    s->Prepare();
    if (::testing::Test::HasFatalFailure()) return w;
    FixedRandom::restart(kCallSeed);
    w.findings = watch([&] { s->Call(); }, fail_at, &w.failure_reached,
                       [&] { s->After(); });
    w.consistent = s->consistent();
  }
  zul_alloc::clear_secrets();
  return w;
}

class SecretResidue : public ::testing::TestWithParam<Case> {
 protected:
  zul_test::LogCapture log_;
};

TEST_P(SecretResidue, NothingLeftBehind) {
  if (watch_unavailable()) GTEST_SKIP() << "no residue watch under valgrind";
  const Case& c = GetParam();
#if !defined(__OPTIMIZE__)
  printf("[ residue  ] note: built without optimisation, not as shipped\n");
#endif
  long known = 0;
  const Watched ok = run_once(c, 0);
  const std::vector<Finding> found = unexpected(ok.findings, &known);
  EXPECT_TRUE(found.empty()) << c.name << " left secrets behind:\n"
                             << describe(found);
  EXPECT_TRUE(ok.consistent)
      << "the fixed random stream did not give the call the keys learned";
  long paths = 0;
  if (c.sweep_failures && zul_alloc::libcrypto_hooked()) {
    for (long k = 1; k < 100000 && !HasFatalFailure(); ++k) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(k) +
                   " failing");
      log_.clear();
      const Watched w = run_once(c, k);
      const std::vector<Finding> f = unexpected(w.findings, &known);
      EXPECT_TRUE(f.empty()) << c.name << " left secrets behind:\n"
                             << describe(f);
      if (!w.failure_reached) break;
      ++paths;
    }
  }
  RecordProperty("failure_paths_watched", static_cast<int>(paths));
  RecordProperty("known_libcrypto_residue", static_cast<int>(known));
  printf(
      "[ residue  ] %-26s %s clean after success and %ld allocation"
      " failure paths%s\n",
      c.name, kStackChecked ? "heap and stack" : "heap", paths,
      known > 0 ? " (libcrypto's P-256 scalar copy seen)" : "");
}

// The watch itself: a secret left in a released block or in a dead frame
// must be found, or a clean result above means nothing.
__attribute__((noinline)) void leave_on_stack(const Bytes& s) {
  volatile unsigned char copy[64];
  for (size_t i = 0; i < s.size() && i < sizeof(copy); ++i) copy[i] = s[i];
}

TEST(ResidueWatch, SeesWhatIsLeftBehind) {
  if (watch_unavailable()) GTEST_SKIP() << "no residue watch under valgrind";
  const Bytes s = material("residue self-check", 32);
  zul_alloc::clear_secrets();
  zul_alloc::add_secret("planted", s);
  bool reached = false;
  // Called through pointers, so that the pair is not optimised away.
  void* (*volatile alloc)(size_t) = malloc;
  void (*volatile release)(void*) = free;
  EXPECT_FALSE(watch(
                   [&] {
                     void* p = alloc(48);
                     memcpy(static_cast<char*>(p) + 8, s.data(), s.size());
                     release(p);
                   },
                   0, &reached)
                   .empty());
  if (zul_alloc::libcrypto_hooked()) {
    EXPECT_FALSE(watch(
                     [&] {
                       void* p = OPENSSL_malloc(40);
                       memcpy(p, s.data(), s.size());
                       OPENSSL_free(p);
                     },
                     0, &reached)
                     .empty());
  }
  if (kStackChecked) {
    EXPECT_FALSE(watch([&] { leave_on_stack(s); }, 0, &reached).empty());
  }
  EXPECT_TRUE(watch([] {}, 0, &reached).empty());
  zul_alloc::clear_secrets();
}

INSTANTIATE_TEST_SUITE_P(Operations, SecretResidue, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
