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

template <typename T>
Bytes bytes_of(const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  return Bytes(p, p + sizeof(v));
}

Bytes sha256(const Bytes& in) {
  Bytes out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

// Distinctive key material: the SHA-256 chain of a label.
Bytes material(const std::string& label, size_t len) {
  Bytes out;
  Bytes block = sha256(Bytes(label.begin(), label.end()));
  while (out.size() < len) {
    out.insert(out.end(), block.begin(), block.end());
    block = sha256(block);
  }
  out.resize(len);
  return out;
}

// ---------------------------------------------------------------------------
// A fixed random stream (splitmix64) in place of libcrypto's generator, for
// as long as an instance lives. OpenSSL only: BoringSSL's generator cannot
// be replaced.
class FixedRandom {
 public:
  explicit FixedRandom(uint64_t seed) {
    state_ = seed;
#if !defined(OPENSSL_IS_BORINGSSL)
    RAND_set_rand_method(&kMethod);
#endif
  }
  ~FixedRandom() {
#if !defined(OPENSSL_IS_BORINGSSL)
    RAND_set_rand_method(nullptr);
#endif
  }
  FixedRandom(const FixedRandom&) = delete;
  FixedRandom& operator=(const FixedRandom&) = delete;

  static bool available() { return !zul::kBoringSSL; }
  // Starts the stream again from |seed|.
  static void restart(uint64_t seed) { state_ = seed; }

 private:
  static uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Leaves no copy of what it hands out on its own stack.
  static int bytes(unsigned char* buf, int num) {
    for (int i = 0; i < num; ++i) {
      if (i % 8 == 0) word_ = next();
      buf[i] = static_cast<unsigned char>(word_ >> (8 * (i % 8)));
    }
    word_ = 0;
    return 1;
  }
  static int seed(const void*, int) { return 1; }
  static int add(const void*, int, double) { return 1; }
  static int status() { return 1; }

  static uint64_t state_;
  static uint64_t word_;
#if !defined(OPENSSL_IS_BORINGSSL)
  static const RAND_METHOD kMethod;
#endif
};
uint64_t FixedRandom::state_ = 0;
uint64_t FixedRandom::word_ = 0;
#if !defined(OPENSSL_IS_BORINGSSL)
const RAND_METHOD FixedRandom::kMethod = {
    FixedRandom::seed, FixedRandom::bytes, nullptr,
    FixedRandom::add,  FixedRandom::bytes, FixedRandom::status};
#endif

// ---------------------------------------------------------------------------
// Running a call under watch.

constexpr bool kStackChecked = !ZUL_SANITIZED;
// The call's frames start this far below the watcher's frame, leaving room
// for the painting and scanning that happen above them.
constexpr size_t kGap = 32 * 1024;
constexpr size_t kRegion = 256 * 1024;
constexpr unsigned char kPaint = 0x5A;

// Makes sure the pages below the stack pointer are part of the stack.
__attribute__((noinline)) void reach_down() {
  volatile unsigned char deep[kGap + kRegion + 16 * 1024];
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
// watched, scans the stack below the caller afterwards. |fail_at| is the
// allocation made to fail (0: none); |*reached| tells whether it was.
__attribute__((noinline)) std::vector<Finding> watch(
    const std::function<void()>& call, long fail_at, bool* reached) {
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
  if (kStackChecked) zul_alloc::scan(lo, kRegion, "stack below the caller");
  return zul_alloc::take_findings();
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
  // False for a call that must draw from libcrypto's own generator.
  virtual bool fixed_random() const { return true; }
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

struct Case {
  const char* name;
  std::function<std::unique_ptr<Scenario>()> make;
  bool sweep_failures;  // also watch every allocation failure path
};

const Case kCases[] = {
    {"aes_encrypt", [] { return std::make_unique<AesEncrypt>(); }, true},
    {"aes_decrypt", [] { return std::make_unique<AesDecrypt>(false); }, true},
    {"aes_decrypt_damaged",
     [] { return std::make_unique<AesDecrypt>(true); }, true},
    {"hashSHA256", [] { return std::make_unique<Sha256Secret>(); }, false},
    {"hmacSHA256", [] { return std::make_unique<HmacKey>(32); }, true},
    {"hmacSHA256_long_key", [] { return std::make_unique<HmacKey>(100); },
     true},
    {"generate_dek", [] { return std::make_unique<GenerateDek>(false); },
     true},
    {"generate_dek_system_random",
     [] { return std::make_unique<GenerateDek>(true); }, false},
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
    w.findings = watch([&] { s->Call(); }, fail_at, &w.failure_reached);
  }
  zul_alloc::clear_secrets();
  return w;
}

class SecretResidue : public ::testing::TestWithParam<Case> {
 protected:
  zul_test::LogCapture log_;
};

TEST_P(SecretResidue, NothingLeftBehind) {
  const Case& c = GetParam();
#if !defined(__OPTIMIZE__)
  printf("[ residue  ] note: built without optimisation, not as shipped\n");
#endif
  const Watched ok = run_once(c, 0);
  EXPECT_TRUE(ok.findings.empty()) << c.name << " left secrets behind:\n"
                                   << describe(ok.findings);
  long paths = 0;
  if (c.sweep_failures && zul_alloc::libcrypto_hooked()) {
    for (long k = 1; k < 100000 && !HasFatalFailure(); ++k) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(k) +
                   " failing");
      log_.clear();
      const Watched w = run_once(c, k);
      EXPECT_TRUE(w.findings.empty()) << c.name << " left secrets behind:\n"
                                      << describe(w.findings);
      if (!w.failure_reached) break;
      ++paths;
    }
  }
  RecordProperty("failure_paths_watched", static_cast<int>(paths));
  printf("[ residue  ] %-26s %s clean after success and %ld allocation"
         " failure paths\n",
         c.name, kStackChecked ? "heap and stack" : "heap", paths);
}

// The watch itself: a secret left in a released block or in a dead frame
// must be found, or a clean result above means nothing.
__attribute__((noinline)) void leave_on_stack(const Bytes& s) {
  volatile unsigned char copy[64];
  for (size_t i = 0; i < s.size() && i < sizeof(copy); ++i) copy[i] = s[i];
}

TEST(ResidueWatch, SeesWhatIsLeftBehind) {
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

INSTANTIATE_TEST_SUITE_P(
    Operations, SecretResidue, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case>& param) {
      return std::string(param.param.name);
    });

}  // namespace
