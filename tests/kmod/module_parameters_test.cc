// SPDX-License-Identifier: Apache-2.0
// What the dek_req module offers and keeps with and without its test
// module (docs/driver.md): dek_req alone has no control device and no load
// parameter, so nothing of a request outlives it; with dek_req_test loaded
// on top, a request log whose entries carry the record's bytes only with
// its log_records. scripts/vm-guest-init.sh runs this program under each
// of those loads; a test that does not apply to the current one skips.
// ZUL_KMOD_PARAMS names the load: "dek_req_test" when the test module was
// loaded, and its parameters ("log_records=1"); the modules' own report is
// checked against it.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/dek_ioctl.h"
#include "emulator/emulator.h"
#include "support/bytes.h"
#include "support/driver_fixture.h"
#include "zul_crypto.h"

namespace {

using zul_test::all_zero;

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// What the kernel reports: the test module loaded, its log_records on.
bool reported(const std::string& word) {
  if (word == "dek_req_test") return exists("/sys/module/dek_req_test");
  const std::string name = word.substr(0, word.find('='));
  std::ifstream in("/sys/module/dek_req_test/parameters/" + name);
  std::string value;
  std::getline(in, value);
  return value == "Y";
}

// Whether |word| ("dek_req_test", "log_records=1") was part of the load:
// as ZUL_KMOD_PARAMS says, when set, else as the kernel reports it.
bool loaded_with(const std::string& word) {
  const char* params = getenv("ZUL_KMOD_PARAMS");
  if (params == nullptr) return reported(word);
  std::istringstream words(params);
  for (std::string w; words >> w;) {
    if (w == word) return true;
  }
  return false;
}

TEST(Parameters, AsLoaded) {
  for (const char* word : {"dek_req_test", "log_records=1"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(loaded_with(word), reported(word));
  }
  // The shipped module takes no parameter at all.
  EXPECT_FALSE(exists("/sys/module/dek_req/parameters"));
}

_key plain_dek(uint32_t len, unsigned char seed) {
  _key k{};
  k.type = DEK_TYPE_PLAIN;
  k.len = len;
  for (uint32_t i = 0; i < len; ++i) {
    k.buf[i] = static_cast<unsigned char>(seed + i * 7);
  }
  return k;
}

// Closes a descriptor at the end of a scope.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) (void)close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// errno of one request (0: answered).
int request_errno(int fd, unsigned long code, void* rec) {
  errno = 0;
  return ioctl(fd, code, rec) == 0 ? 0 : errno;
}

TEST(WithoutTestModule, NoControlDeviceAndNoPersonas) {
  if (loaded_with("dek_req_test")) {
    GTEST_SKIP() << "the test module is loaded";
  }
  struct stat st;
  for (const char* path : {"/dev/dek_ctl", "/sys/class/misc/dek_ctl"}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_NE(0, stat(path, &st));
    EXPECT_EQ(ENOENT, errno);
  }
  // The request device answers, the key-dump switch reads "0", and no
  // persona was provisioned.
  const Descriptor dev(open(zul_test::kDriverDevice, O_RDWR | O_CLOEXEC));
  ASSERT_GE(dev.fd, 0) << strerror(errno);
  zul::dek_arg_get_kek get = {0, 16, {}};
  zul::dek_arg_is_kek_avail avail = {0, 13, 0};
  zul::dek_arg_crypt_dek enc = {0, plain_dek(32, 1), {}};
  const struct {
    const char* name;
    unsigned long code;
    void* rec;
    int err;
  } cases[] = {
      {"get_kek", zul::DEK_GET_KEK, &get, ENOENT},
      {"is_kek_avail", zul::DEK_IS_KEK_AVAIL, &avail, ENOENT},
      {"encrypt", zul::DEK_ENCRYPT_DEK, &enc, ENOENT},
      {"no record", zul::DEK_GET_KEK, nullptr, EFAULT},
      {"unknown code", 0x4004770AUL, &get, ENOTTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err, request_errno(dev.fd, c.code, c.rec));
  }
  std::ifstream dump("/sys/class/misc/dek_log/key_dump");
  std::string content((std::istreambuf_iterator<char>(dump)),
                      std::istreambuf_iterator<char>());
  EXPECT_EQ("0\n", content);
}

// With the test module the log keeps code, address and size of each
// request, and the record's bytes (a plaintext DEK and a private KEK here)
// only when log_records asks for them.
TEST(WithTestModule, LogKeepsRecordBytesOnlyWithLogRecords) {
  if (!loaded_with("dek_req_test")) {
    GTEST_SKIP() << "the test module is not loaded";
  }
  const bool records = loaded_with("log_records=1");
  constexpr int kUser = 31337;
  zul_control::reset();
  ASSERT_TRUE(zul_control::add_persona(kUser));
  const Descriptor dev(open(zul_test::kDriverDevice, O_RDWR | O_CLOEXEC));
  ASSERT_GE(dev.fd, 0) << strerror(errno);
  zul_control::clear_requests();

  zul::dek_arg_crypt_dek enc = {kUser, plain_dek(48, 0x3D), {}};
  const std::vector<unsigned char> enc_sent = zul_test::bytes_of(enc);
  ASSERT_EQ(0, request_errno(dev.fd, zul::DEK_ENCRYPT_DEK, &enc));
  zul::dek_arg_get_kek get = {kUser, 16, {}};
  const std::vector<unsigned char> get_sent = zul_test::bytes_of(get);
  ASSERT_EQ(0, request_errno(dev.fd, zul::DEK_GET_KEK, &get));
  zul::dek_arg_crypt_dek dec = {kUser, {}, enc.edek};
  const std::vector<unsigned char> dec_sent = zul_test::bytes_of(dec);
  ASSERT_EQ(0, request_errno(dev.fd, zul::DEK_DECRYPT_DEK, &dec));

  const std::vector<zul_control::Request> got = zul_control::requests();
  const struct {
    unsigned long code;
    const void* address;
    const std::vector<unsigned char>* sent;
  } want[] = {{zul::DEK_ENCRYPT_DEK, &enc, &enc_sent},
              {zul::DEK_GET_KEK, &get, &get_sent},
              {zul::DEK_DECRYPT_DEK, &dec, &dec_sent}};
  ASSERT_EQ(3u, got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].code, got[i].code);
    EXPECT_EQ(want[i].address, got[i].address);
    ASSERT_EQ(want[i].sent->size(), got[i].bytes.size());
    if (records) {
      EXPECT_EQ(*want[i].sent, got[i].bytes);
    } else {
      EXPECT_TRUE(all_zero(got[i].bytes));
    }
  }
  zul_control::reset();
}

}  // namespace
