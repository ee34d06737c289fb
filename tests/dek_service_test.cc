// SPDX-License-Identifier: Apache-2.0
// DekCrypto and the DEK entry points against the emulated driver: results,
// log lines and their order across layers, what survives a failure, DEK
// generation, zeroOut, the key-dump switch and the singleton.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/backend.h"
#include "emulator/emulator.h"
#include "support/bytes.h"
#include "support/driver_fixture.h"
#include "support/log_capture.h"
#include "zul_crypto.h"

// Lets a test make the instance allocation fail. Everything else goes to
// the ordinary allocation.
namespace {
// Atomic because the replaced operator below reads it on whichever thread allocates, including the
// sixteen that race for the instance. It applies to the whole process, so a test that sets it must
// clear it again.
std::atomic<bool> g_fail_nothrow_new{false};
}  // namespace

// Replaces the nothrow form of new for the whole test program. It forwards to the plain operator,
// so memory it hands out can be released by the ordinary delete. The catch is needed because the
// function is noexcept: a bad_alloc that escaped would end the process instead of giving the
// caller a null pointer.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_fail_nothrow_new.load()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using zul_test::LogCapture;
using Lines = std::vector<std::string>;

// The case tables spell this id and the next one out inside their expected log lines (3105 and
// 31), so a new value here means new text there.
constexpr int kUser = 3105;
constexpr int kNoSuchUser = 31;

using zul_test::bytes_of;

// Fills the whole buffer whatever |len| says, so a record may claim 0, 500 or 0xFFFFFFFF bytes
// without any write out of bounds. With seed 0x21 the bytes run 0x21, 0x2E, 0x3B and so on,
// wrapping modulo 256. Neighbouring bytes differ, so a shifted or partial copy shows up in a
// comparison.
_key patterned(uint32_t type, uint32_t len, unsigned char seed) {
  _key k;
  k.type = type;
  k.len = len;
  for (unsigned i = 0; i < DEK_MAXLEN; ++i) {
    k.buf[i] = static_cast<unsigned char>(seed + i * 13);
  }
  return k;
}

// Looks at type and len as well as the buffer, since it tests the bytes of the whole record.
bool all_zero(const _key& k) { return zul_test::all_zero(bytes_of(k)); }

// ctx_ is a context of kUser on the fixture's descriptor, closed with it.
class DekService : public zul_test::DeviceTest {
 protected:
  // Clears the fields that SetUp does not fill, so no test runs on indeterminate context bytes.
  DekService() : DeviceTest(kUser) { memset(&ctx_, 0, sizeof(ctx_)); }

  // A fatal assertion inside the base SetUp only returns from that function. The macro stops this
  // one too, before fd_ is copied. The context merely borrows the descriptor, so no test here
  // passes ctx_ to free_ZUL_CRYPTO.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DeviceTest::SetUp());
    ctx_.userid = kUser;
    ctx_.fd = fd_;
  }

  _ZUL_CRYPTO ctx_;
};

// ---------------------------------------------------------------------------
// Wrapping.

enum class Setup {
  kNone,
  kLocked,
  kUnknownUser,
  kNegativeFd,
  kNullCtx,
  kNullDek,
  kNullEdek,
  // The driver takes the request but reports a type of -5. The method hands that number on, while
  // the entry point turns it into -1.
  kWrapTypeNegative,
  kWrapTypeZero
};

// What the wrap request sees: not asked, or asked and answering.
enum class Driver { kNotAsked, kSucceeds, kFails };

// One row serves two calls, the method and then encrypt_dek. The two results are listed apart
// because the entry point folds negative results into -1: a length of 401 gives -22 from the
// method and -1 from encrypt_dek.
struct WrapCase {
  const char* name;
  Setup setup;
  uint32_t type;
  uint32_t len;
  Driver driver;
  int method_result;   // kDriverType: the type the driver wrote
  int entry_result;    // kDriverType: the type the driver wrote
  Lines method_lines;  // lines of the method call; the entry point adds its own
};

constexpr int kDriverType = 1000;
constexpr uint32_t kMaxWrap = zul_control::kMaxWrappableDekLen;

// clang-format off
const WrapCase kWrapCases[] = {
    {"32 bytes", Setup::kNone, 0, 32, Driver::kSucceeds, kDriverType, kDriverType, {}},
    {"1 byte", Setup::kNone, 0, 1, Driver::kSucceeds, kDriverType, kDriverType, {}},
    {"largest the driver wraps", Setup::kNone, 0, kMaxWrap, Driver::kSucceeds,
     kDriverType, kDriverType, {}},
    {"400 bytes reach the driver", Setup::kNone, 0, 400, Driver::kFails, -1, -1,
     {"    Error: ioctl(3105, DEK_ENCRYPT_DEK error - 22, Invalid argument"}},
    {"401 bytes", Setup::kNone, 0, 401, Driver::kNotAsked, -22, -1,
     {"encryptDEK :Invalid dek > len : 401, type : 0 \n"}},
    {"0 bytes", Setup::kNone, 0, 0, Driver::kNotAsked, -22, -1,
     {"encryptDEK :Invalid dek > len : 0, type : 0 \n"}},
    {"len 0xFFFFFFFF", Setup::kNone, 0, 0xFFFFFFFFu, Driver::kNotAsked, -22, -1,
     {"encryptDEK :Invalid dek > len : -1, type : 0 \n"}},
    {"type 1", Setup::kNone, 1, 32, Driver::kNotAsked, -22, -1,
     {"encryptDEK :Invalid dek > len : 32, type : 1 \n"}},
    {"type 6", Setup::kNone, 6, 400, Driver::kNotAsked, -22, -1,
     {"encryptDEK :Invalid dek > len : 400, type : 6 \n"}},
    {"null ctx", Setup::kNullCtx, 0, 32, Driver::kNotAsked, -22, -1,
     {"encryptDEK : invalid args\n"}},
    {"null dek", Setup::kNullDek, 0, 32, Driver::kNotAsked, -22, -1,
     {"encryptDEK : invalid args\n"}},
    {"null edek", Setup::kNullEdek, 0, 32, Driver::kNotAsked, -22, -1,
     {"encryptDEK : invalid args\n"}},
    {"locked persona", Setup::kLocked, 0, 32, Driver::kFails, -1, -1,
     {"    sym-key unavailable, try again"}},
    {"unknown persona", Setup::kUnknownUser, 0, 32, Driver::kFails, -1, -1,
     {"    Persona does not exist, id 31"}},
    {"negative fd", Setup::kNegativeFd, 0, 32, Driver::kNotAsked, -1, -1, {}},
    {"negative wrap type", Setup::kWrapTypeNegative, 0, 32, Driver::kSucceeds,
     -5, -1, {}},
    {"wrap type 0", Setup::kWrapTypeZero, 0, 32, Driver::kSucceeds, 0, 0, {}},
};
// clang-format on

TEST_F(DekService, WrapResultsAndLines) {
  for (const WrapCase& c : kWrapCases) {
    for (bool entry : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (entry ? " encrypt_dek" : " method"));
      zul_control::unlock(kUser);
      zul_control::clear_requests();
      _ZUL_CRYPTO ctx = ctx_;
      if (c.setup == Setup::kLocked) zul_control::lock(kUser);
      if (c.setup == Setup::kUnknownUser) ctx.userid = kNoSuchUser;
      if (c.setup == Setup::kNegativeFd) ctx.fd = -1;
      if (c.setup == Setup::kWrapTypeNegative) zul_control::wrap_type_next(-5);
      if (c.setup == Setup::kWrapTypeZero) zul_control::wrap_type_next(0);
      _key dek = patterned(c.type, c.len, 0x21);
      _key edek = patterned(0xEE, 0xEE, 0x77);
      const _key dek_before = dek, edek_before = edek;
      _ZUL_CRYPTO* ctx_arg = c.setup == Setup::kNullCtx ? nullptr : &ctx;
      _key* dek_arg = c.setup == Setup::kNullDek ? nullptr : &dek;
      _key* edek_arg = c.setup == Setup::kNullEdek ? nullptr : &edek;

      LogCapture log;
      const int result = entry ? encrypt_dek(ctx_arg, dek_arg, edek_arg)
                               : DekCrypto::getInstance()->encryptDEK(
                                     ctx_arg, dek_arg, edek_arg);
      const int want = entry ? c.entry_result : c.method_result;
      if (want == kDriverType) {
        EXPECT_EQ(static_cast<int>(edek.type), result);
        EXPECT_GE(result, 0);
      } else {
        EXPECT_EQ(want, result);
      }
      Lines lines = c.method_lines;
      if (entry && result == -1) lines.push_back("encrypt_dek failed \n");
      EXPECT_EQ(lines, log.texts());
      const bool asked = c.driver != Driver::kNotAsked;
      EXPECT_EQ(asked ? 1u : 0u, zul_control::request_count());
      if (asked) {
        const std::vector<zul_control::Request> sent = zul_control::requests();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(0x40047702UL, sent[0].code);
        ASSERT_EQ(820u, sent[0].bytes.size());
        EXPECT_EQ(0, memcmp(&ctx.userid, sent[0].bytes.data(), 4));
        EXPECT_EQ(0, memcmp(&dek_before, sent[0].bytes.data() + 4, 408));
      }
      if (c.driver == Driver::kSucceeds) {
        EXPECT_NE(bytes_of(edek_before), bytes_of(edek));
        if (c.setup == Setup::kWrapTypeNegative) {
          EXPECT_EQ(static_cast<uint32_t>(-5), edek.type);
        }
      } else {
        EXPECT_EQ(bytes_of(dek_before), bytes_of(dek));
        EXPECT_EQ(bytes_of(edek_before), bytes_of(edek));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Unwrapping.

enum class Unwrap {
  kGood,
  kLenZero,
  kLen500,
  kNullCtx,
  kNullDek,
  kNullEdek,
  kLocked,
  kUnknownUser,
  kNegativeFd,
  // The driver fails the next request with EIO, although the record and the persona are both good.
  kInjected
};

// Holds only the method's result and lines. The test derives the entry point's from them: a
// nonzero result becomes -1 and one more line follows.
struct UnwrapCase {
  const char* name;
  Unwrap setup;
  uint32_t edek_type;  // written over the wrapped record's type, or kKeepType
  int method_result;
  // True means exactly one request. The failure lines that end in [retry:1] also go with a single
  // request.
  bool reaches_driver;
  bool dek_zeroed;  // otherwise untouched, or the plain DEK on success
  Lines method_lines;
};

// Must not be a type that a row wants to write. Rows that keep the type use the one from wrapping,
// which the length 500 row shows as 2 in its log line.
constexpr uint32_t kKeepType = 0xFFFF;

// clang-format off
const UnwrapCase kUnwrapCases[] = {
    {"good", Unwrap::kGood, kKeepType, 0, true, false, {}},
    {"len 0", Unwrap::kLenZero, 6, -22, false, false,
     {"decryptEDEK err :: invalid edek->len [0]\n"}},
    {"null ctx", Unwrap::kNullCtx, 6, -22, false, false,
     {"decryptEDEK : invalid args\n"}},
    {"null dek", Unwrap::kNullDek, 6, -22, false, false,
     {"decryptEDEK : invalid args\n"}},
    {"null edek", Unwrap::kNullEdek, 6, -22, false, false,
     {"decryptEDEK : invalid args\n"}},
    {"len 500 reaches the driver", Unwrap::kLen500, kKeepType, -1, true, true,
     {"    Error: ioctl(3105, DEK_DECRYPT_DEK) error - 22, Invalid argument [retry:1]",
      "decryptEDEK failed (dek_type:2)\n"}},
    {"altered type", Unwrap::kGood, 42, -1, true, true,
     {"    Error: ioctl(3105, DEK_DECRYPT_DEK) error - 74, Bad message [retry:1]",
      "decryptEDEK failed (dek_type:42)\n"}},
    {"locked persona", Unwrap::kLocked, 6, -1, true, true,
     {"    Error: ioctl(3105, DEK_DECRYPT_DEK) error - 13, Permission denied [retry:1]",
      "decryptEDEK failed (dek_type:6)\n"}},
    {"unknown persona", Unwrap::kUnknownUser, 9, -1, true, true,
     {"    Persona does not exist, id 31", "decryptEDEK failed (dek_type:9)\n"}},
    {"negative fd", Unwrap::kNegativeFd, 1234, -1, false, true,
     {"decryptEDEK failed (dek_type:1234)\n"}},
    {"injected EIO", Unwrap::kInjected, 0xFFFFFFFFu, -1, true, true,
     {"    Error: ioctl(3105, DEK_DECRYPT_DEK) error - 5, Input/output error [retry:1]",
      "decryptEDEK failed (dek_type:-1)\n"}},
};
// clang-format on

TEST_F(DekService, UnwrapResultsAndLines) {
  const _key plain = patterned(0, 48, 0x10);
  const _key good = wrapped(plain);
  for (const UnwrapCase& c : kUnwrapCases) {
    for (bool entry : {false, true}) {
      for (int reserved : {0, 1, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(std::string(c.name) +
                     (entry ? " decrypt_edek" : " method") + " reserved " +
                     std::to_string(reserved));
        zul_control::unlock(kUser);
        zul_control::clear_requests();
        _ZUL_CRYPTO ctx = ctx_;
        _key edek = good;
        if (c.edek_type != kKeepType) edek.type = c.edek_type;
        if (c.setup == Unwrap::kLenZero) edek.len = 0;
        if (c.setup == Unwrap::kLen500) {
          edek.len = 500;
        }
        if (c.setup == Unwrap::kInjected) zul_control::fail_next_errno(EIO);
        if (c.setup == Unwrap::kLocked) zul_control::lock(kUser);
        if (c.setup == Unwrap::kUnknownUser) ctx.userid = kNoSuchUser;
        if (c.setup == Unwrap::kNegativeFd) ctx.fd = -1;
        _key dek = patterned(77, 77, 0x5C);
        const _key dek_before = dek, edek_before = edek;
        _ZUL_CRYPTO* ctx_arg = c.setup == Unwrap::kNullCtx ? nullptr : &ctx;
        _key* dek_arg = c.setup == Unwrap::kNullDek ? nullptr : &dek;
        _key* edek_arg = c.setup == Unwrap::kNullEdek ? nullptr : &edek;

        LogCapture log;
        const int result =
            entry ? decrypt_edek(ctx_arg, edek_arg, reserved, dek_arg)
                  : DekCrypto::getInstance()->decryptEDEK(ctx_arg, edek_arg,
                                                          reserved, dek_arg);
        Lines lines = c.method_lines;
        if (entry && c.method_result != 0) {
          lines.push_back("decrypt_edek failed \n");
        }
        EXPECT_EQ(entry && c.method_result != 0 ? -1 : c.method_result, result);
        EXPECT_EQ(lines, log.texts());
        EXPECT_EQ(c.reaches_driver ? 1u : 0u, zul_control::request_count());
        if (c.reaches_driver) {
          const std::vector<zul_control::Request> sent =
              zul_control::requests();
          ASSERT_EQ(1u, sent.size());
          EXPECT_EQ(0x80047703UL, sent[0].code);
          ASSERT_EQ(820u, sent[0].bytes.size());
          EXPECT_EQ(0, memcmp(&ctx.userid, sent[0].bytes.data(), 4));
          EXPECT_EQ(0, memcmp(&edek_before, sent[0].bytes.data() + 412, 408));
        }
        if (c.method_result == 0) {
          EXPECT_EQ(DEK_TYPE_PLAIN, dek.type);
          EXPECT_EQ(plain.len, dek.len);
          EXPECT_EQ(0, memcmp(plain.buf, dek.buf, plain.len));
        } else if (c.dek_zeroed) {
          EXPECT_TRUE(all_zero(dek));
          EXPECT_EQ(bytes_of(edek_before), bytes_of(edek));
        } else {
          EXPECT_EQ(bytes_of(dek_before), bytes_of(dek));
          EXPECT_EQ(bytes_of(edek_before), bytes_of(edek));
        }
      }
    }
  }
}

// Whatever type the driver writes into the unwrapped record (the raw
// request shows it), decryptEDEK hands out type 0.
TEST_F(DekService, UnwrapForcesPlainType) {
  const _key plain = patterned(0, 32, 0x44);
  const _key edek = wrapped(plain);
  _key raw_edek = edek, raw_dek;
  // Goes to the driver call directly, past DekCrypto, to see the type before decryptEDEK changes
  // it. It works on a copy so that the second unwrap starts from the same wrapped record.
  ASSERT_EQ(0, zul_drv_decrypt_dek(ctx_.fd, kUser, &raw_edek, &raw_dek));
  ASSERT_NE(DEK_TYPE_PLAIN, raw_dek.type)
      << "the emulated driver writes type 0 itself; nothing would be shown";

  _key edek_in = edek;
  // Starts with type 9, so the 0 expected below has to be written by the call.
  _key dek = patterned(9, 9, 0x01);
  EXPECT_EQ(0, decrypt_edek(&ctx_, &edek_in, 0, &dek));
  EXPECT_EQ(DEK_TYPE_PLAIN, dek.type);
  EXPECT_EQ(32u, dek.len);
  EXPECT_EQ(0, memcmp(plain.buf, dek.buf, 32));
}

TEST_F(DekService, WrapThenUnwrapThroughEntryPoints) {
  LogCapture log;
  _key dek;
  // Filled with a nonzero pattern so that a type of 0 and a length of 32, which encrypt_dek needs,
  // must come from generate_dek.
  memset(&dek, 0x33, sizeof(dek));
  ASSERT_EQ(0, generate_dek(&dek));
  const _key plain = dek;
  _key edek;
  memset(&edek, 0, sizeof(edek));
  const int type = encrypt_dek(&ctx_, &dek, &edek);
  ASSERT_GE(type, 0);
  EXPECT_EQ(static_cast<uint32_t>(type), edek.type);
  _key out;
  memset(&out, 0xAA, sizeof(out));
  ASSERT_EQ(0, decrypt_edek(&ctx_, &edek, 0, &out));
  EXPECT_EQ(DEK_TYPE_PLAIN, out.type);
  EXPECT_EQ(32u, out.len);
  EXPECT_EQ(0, memcmp(plain.buf, out.buf, 32));
  EXPECT_TRUE(log.texts().empty());
}

// ---------------------------------------------------------------------------
// Generation.

TEST_F(DekService, GenerateDek) {
  LogCapture log;
  _key a = patterned(5, 300, 0x90);
  // Both records start out identical, so a difference between them afterwards can only come from
  // the generated bytes.
  _key b = a;
  const _key before = a;
  EXPECT_EQ(0, generate_dek(&a));
  EXPECT_EQ(0, DekCrypto::getInstance()->genDek(&b));
  for (const _key* k : {&a, &b}) {
    EXPECT_EQ(DEK_TYPE_PLAIN, k->type);
    EXPECT_EQ(32u, k->len);
    // Only the first 32 bytes are replaced. The rest of the buffer keeps its old content, so a
    // generated record is not a cleared one.
    EXPECT_EQ(0, memcmp(before.buf + 32, k->buf + 32, DEK_MAXLEN - 32));
  }
  // Two independent random 32-byte keys match with probability 2^-256, so equality here means the
  // generator's output was not used.
  EXPECT_NE(0, memcmp(a.buf, b.buf, 32));
  EXPECT_NE(0, memcmp(before.buf, a.buf, 32));
  EXPECT_TRUE(log.texts().empty());
}

#if !defined(OPENSSL_IS_BORINGSSL)
// Fails after writing the first half of the buffer, as a generator that
// breaks down part way does.
int failing_bytes(unsigned char* buf, int num) {
  // For a 32-byte request this leaves 16 bytes of 0xD2 behind. If genDek let the generator write
  // straight into the caller's record, the comparison with the earlier copy would catch it.
  if (num > 0) memset(buf, 0xD2, static_cast<size_t>(num) / 2);
  return 0;
}
int failing_status() { return 0; }

// Installs a random generator that always fails, for the object's lifetime.
class FailingRandom {
 public:
  // OpenSSL keeps the pointer rather than a copy of the table, so method_ has to live as long as
  // it is installed. The previous method is read first, and the destructor puts it back before the
  // member goes away.
  FailingRandom() : previous_(RAND_get_rand_method()) {
    method_.bytes = failing_bytes;
    method_.pseudorand = failing_bytes;
    method_.status = failing_status;
    RAND_set_rand_method(&method_);
  }
  ~FailingRandom() { RAND_set_rand_method(previous_); }

 private:
  const RAND_METHOD* previous_;
  RAND_METHOD method_ = {};
};
#endif

TEST_F(DekService, FailingRandomGeneratorLeavesDekUntouched) {
#if defined(OPENSSL_IS_BORINGSSL)
  GTEST_SKIP() << "BoringSSL's generator cannot report failure";
#else
  for (bool entry : {false, true}) {
    SCOPED_TRACE(entry ? "generate_dek" : "genDek");
    _key dek = patterned(4, 100, 0x3A);
    const _key before = dek;
    LogCapture log;
    int result;
    {
      // The inner block ends the failing generator's life right after the call, so the checks that
      // follow already run with the previous one.
      FailingRandom failing;
      result =
          entry ? generate_dek(&dek) : DekCrypto::getInstance()->genDek(&dek);
    }
    EXPECT_EQ(-1, result);
    EXPECT_EQ(bytes_of(before), bytes_of(dek));
    Lines lines = {"genDek : RAND_bytes failed\n"};
    if (entry) lines.push_back("generate_dek failed \n");
    EXPECT_EQ(lines, log.texts());
  }
  _key dek;
  EXPECT_EQ(0, generate_dek(&dek));  // the real generator is back
#endif
}

// ---------------------------------------------------------------------------
// zeroOut, isValid, the key-dump switch.

TEST_F(DekService, ZeroOutClearsTheWholeRecord) {
  LogCapture log;
  // Type and length are nonzero too, so clearing only the buffer would not pass.
  _key dek = patterned(6, 312, 0xF1);
  zeroOut(&dek);
  EXPECT_TRUE(all_zero(dek));
  EXPECT_TRUE(log.texts().empty());
  zeroOut(nullptr);
  EXPECT_EQ(Lines{"zeroOut err :: invalid args\n"}, log.texts());
}

// The accepted values lie between 100 and 105, with 99 and 106 probing just outside both ends. The
// extreme integers guard against a check that wraps around.
TEST_F(DekService, IsValid) {
  const struct {
    int value;
    int want;
  } cases[] = {{99, 0},  {100, 1}, {101, 1}, {104, 1},     {105, 1},
               {106, 0}, {-1, 0},  {0, 0},   {INT_MIN, 0}, {INT_MAX, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.want, DekCrypto::getInstance()->isValid(c.value));
  }
}

TEST_F(DekService, KeyDumpSwitch) {
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: no switch file
    int want;
  } cases[] = {
      {"absent", std::nullopt, 0},
      {"empty", "", 0},
      {"1", "1", 1},
      {"1 newline", "1\n", 1},
      {"10", "10", 1},
      {"11", "11", 1},
      {"0", "0", 0},
      {"0 newline", "0\n", 0},
      {"01", "01", 0},
      {"blank 1", " 1", 0},
      {"newline 1", "\n1", 0},
      {"2", "2", 0},
      {"NUL then 1",
       std::string("\0"
                   "1",
                   2),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      zul_control::set_key_dump(*c.content);
    } else {
      zul_control::remove_key_dump();
    }
    LogCapture log;
    EXPECT_EQ(c.want, is_key_dump_enabled());
    EXPECT_TRUE(log.texts().empty());
  }
}

// ---------------------------------------------------------------------------
// The singleton.

// Forgets the current instance, so the next getInstance creates one. The
// old instances stay reachable here.
void drop_instance() {
  // The vector is allocated and never freed, so the old instances are still reachable when the
  // program ends and a leak checker does not report them. Call this only while no other thread is
  // using getInstance.
  static std::vector<DekCrypto*>* const dropped = new std::vector<DekCrypto*>();
  dropped->push_back(DekCrypto::_instance);
  DekCrypto::_instance = nullptr;
}

TEST_F(DekService, GetInstanceIsStable) {
  DekCrypto* first = DekCrypto::getInstance();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, DekCrypto::getInstance());
  EXPECT_EQ(first, DekCrypto::_instance);
}

// Many threads make the first call at once; all get the same instance.
TEST_F(DekService, FirstGetInstanceRace) {
  // Only the first call after a drop can race, so each round drops the instance and starts sixteen
  // new threads.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    drop_instance();
    constexpr int kThreads = 16;
    // A starting gate: each thread counts itself down and spins until the count is 0, so the calls
    // to getInstance fall close together instead of following the order in which the threads were
    // started.
    std::atomic<int> waiting{kThreads};
    std::vector<DekCrypto*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // its own element of a vector that was sized beforehand, so no lock is needed.
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        got[i] = DekCrypto::getInstance();
      });
    }
    // The results may be read only after the joins, which also keep the captured locals alive
    // until the last thread is done with them.
    for (std::thread& t : threads) t.join();
    ASSERT_NE(nullptr, got[0]);
    for (DekCrypto* p : got) EXPECT_EQ(got[0], p);
    EXPECT_EQ(got[0], DekCrypto::_instance);
  }
}

// Without an instance every entry point fails with one line and writes
// nothing; once allocation works again the instance is created.
TEST_F(DekService, NoInstanceFailsEveryEntryPoint) {
  drop_instance();
  _key dek = patterned(0, 32, 0x61);
  _key edek = wrapped(dek);
  const _key dek_before = dek, edek_before = edek;
  LogCapture log;
  g_fail_nothrow_new = true;
  EXPECT_EQ(nullptr, DekCrypto::getInstance());
  EXPECT_EQ(-1, generate_dek(&dek));
  EXPECT_EQ(-1, encrypt_dek(&ctx_, &dek, &edek));
  EXPECT_EQ(-1, decrypt_edek(&ctx_, &edek, 0, &dek));
  g_fail_nothrow_new = false;
  EXPECT_EQ((Lines{"generate_dek : no DekCrypto instance\n",
                   "encrypt_dek : no DekCrypto instance\n",
                   "decrypt_edek : no DekCrypto instance\n"}),
            log.texts());
  EXPECT_EQ(0u, zul_control::request_count());
  EXPECT_EQ(bytes_of(dek_before), bytes_of(dek));
  EXPECT_EQ(bytes_of(edek_before), bytes_of(edek));
  EXPECT_NE(nullptr, DekCrypto::getInstance());
  EXPECT_EQ(0, generate_dek(&dek));
}

}  // namespace
