// SPDX-License-Identifier: Apache-2.0
// The client context: creation on the emulated key device, release, the
// flag test, KEK availability, the ECDH operations descriptor and the
// close-on-exec descriptor.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "support/agreement_override.h"
#include "support/bytes.h"
#include "support/driver_fixture.h"
#include "support/guarded_record.h"
#include "support/library_keys.h"
#include "support/log_capture.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace {

using zul_test::Bytes;
using zul_test::content_of;
using zul_test::filled;
using zul_test::record_from;
using Lines = std::vector<std::string>;

// No persona: each test adds those it needs.
class ContextTest : public zul_test::DriverTest {};

bool descriptor_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The descriptors this process holds (below 1024).
std::vector<std::string> open_descriptors() {
  std::vector<std::string> names;
  for (int fd = 0; fd < 1024; ++fd) {
    if (descriptor_open(fd)) names.push_back(std::to_string(fd));
  }
  return names;
}

// Runs "/bin/sh -c 'test -e /proc/self/fd/<fd>'" in a child process and
// returns the shell's exit status: 0 when the executed program holds |fd|,
// 1 when it does not.
int exec_sees_descriptor(int fd) {
  const std::string script = "test -e /proc/self/fd/" + std::to_string(fd);
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST_F(ContextTest, FreshContextHoldsPersonaDeviceAndDescriptor) {
  zul_test::LogCapture log;
  for (int userid : {0, 7, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(userid);
    _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(userid);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(userid, ctx->userid);
    EXPECT_GE(ctx->fd, 0);
    EXPECT_TRUE(descriptor_open(ctx->fd));
    EXPECT_EQ(1, zul_control::open_device_descriptors());
    EXPECT_EQ(0u, ctx->flags);
    EXPECT_EQ(&ecdh_ops, ctx->ops);
    EXPECT_TRUE(zul_test::all_zero(ctx->reserved, sizeof(ctx->reserved)));
    const int fd = ctx->fd;
    free_ZUL_CRYPTO(ctx);
    EXPECT_FALSE(descriptor_open(fd));
    EXPECT_EQ(0, zul_control::open_device_descriptors());
  }
  EXPECT_EQ(Lines{}, log.texts());
}

TEST_F(ContextTest, MissingDeviceGivesNoContextAndLeavesNothingOpen) {
  zul_test::LogCapture log;
  zul_control::set_device_present(false);
  const std::vector<std::string> before = open_descriptors();
  EXPECT_EQ(nullptr, new_ZUL_CRYPTO(3));
  EXPECT_EQ(before, open_descriptors());
  EXPECT_EQ(0, zul_control::open_device_descriptors());
  EXPECT_EQ(
      (Lines{std::string("zul_open_req_drv : open(/dev/dek_req) failed - ") +
                 strerror(ENOENT),
             "new_ZUL_CRYPTO failed\n"}),
      log.texts());
}

// The device descriptor is closed on exec: a program the caller executes
// holds no descriptor of the device.
TEST_F(ContextTest, ExecutedProgramsHoldNoDeviceDescriptor) {
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(0);
  ASSERT_NE(nullptr, ctx);
  EXPECT_NE(0, fcntl(ctx->fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(1, exec_sees_descriptor(ctx->fd));

  // The probe itself: a copy without close-on-exec is seen.
  const int inherited = dup(ctx->fd);
  ASSERT_GE(inherited, 0);
  EXPECT_EQ(0, exec_sees_descriptor(inherited));
  close(inherited);
  free_ZUL_CRYPTO(ctx);
}

TEST_F(ContextTest, FreeClosesOnlyDescriptorsFromOne) {
  zul_test::LogCapture log;
  free_ZUL_CRYPTO(nullptr);

  // Descriptor 0 must stay open across the release of a context naming it.
  int placeholder = -1;
  if (!descriptor_open(0)) {
    placeholder = open("/dev/null", O_RDONLY);
    ASSERT_EQ(0, placeholder);
  }
  for (int fd : {0, -1, -100}) {
    SCOPED_TRACE(fd);
    _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(1);
    ASSERT_NE(nullptr, ctx);
    const int device = ctx->fd;
    ctx->fd = fd;
    free_ZUL_CRYPTO(ctx);
    EXPECT_TRUE(descriptor_open(0));
    EXPECT_TRUE(descriptor_open(device)) << "descriptor closed";
    close(device);
  }
  if (placeholder == 0) close(0);
  EXPECT_EQ(0, zul_control::open_device_descriptors());
  EXPECT_EQ(Lines{}, log.texts());
}

TEST_F(ContextTest, FlagTestNeedsEveryBitOfTheFlag) {
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(0);
  ASSERT_NE(nullptr, ctx);
  const struct {
    uint32_t flags;
    int flag;
    int expected;
  } cases[] = {
      {0, 0, 1},
      {0, 1, 0},
      {0, 4, 0},
      {0, -1, 0},
      {5, 0, 1},
      {5, 4, 1},
      {5, 1, 1},
      {5, 5, 1},
      {5, 6, 0},
      {5, 7, 0},
      {5, 2, 0},
      {0xFFFFFFFFu, -1, 1},
      {0x80000000u, INT_MIN, 1},
      {0x7FFFFFFFu, INT_MIN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "flags " << c.flags << ", flag " << c.flag);
    ctx->flags = c.flags;
    EXPECT_EQ(c.expected, is_flg_set(ctx, c.flag));
  }
  free_ZUL_CRYPTO(ctx);
}

TEST_F(ContextTest, KekAvailabilityIsTheDriversAnswer) {
  zul_test::LogCapture log;
  ASSERT_TRUE(zul_control::add_persona(11));
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(11);
  ASSERT_NE(nullptr, ctx);
  EXPECT_NE(0, is_kek_available(ctx, KEK_TYPE_ECDH256_PRIV));
  zul_control::lock(11);
  EXPECT_EQ(0, is_kek_available(ctx, KEK_TYPE_ECDH256_PRIV));
  EXPECT_NE(0, is_kek_available(ctx, KEK_TYPE_ECDH256_PUB));
  // Each request carried the context's persona and the asked type.
  const std::vector<zul_control::Request> requests = zul_control::requests();
  ASSERT_EQ(3u, requests.size());
  const int32_t expected_types[] = {16, 16, 15};
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(12u, requests[i].bytes.size());
    EXPECT_EQ(11u, zul_test::le32(requests[i].bytes.data()));
    EXPECT_EQ(static_cast<uint32_t>(expected_types[i]),
              zul_test::le32(requests[i].bytes.data() + 4));
  }

  // A context without a descriptor asks nothing and logs nothing.
  const int device = ctx->fd;
  ctx->fd = -1;
  zul_control::clear_requests();
  log.clear();
  EXPECT_EQ(-1, is_kek_available(ctx, KEK_TYPE_ECDH256_PUB));
  EXPECT_EQ(0u, zul_control::request_count());
  EXPECT_EQ(Lines{}, log.texts());
  ctx->fd = device;
  free_ZUL_CRYPTO(ctx);
}

TEST_F(ContextTest, OperationsDescriptorIsTheEcdhOperations) {
  EXPECT_STREQ("ECDH", ecdh_ops.name);
  EXPECT_TRUE(zul_test::all_zero(
      reinterpret_cast<const unsigned char*>(ecdh_ops.name) + 4,
      sizeof(ecdh_ops.name) - 4));
  EXPECT_EQ(2, ecdh_ops.id);
  EXPECT_EQ(&ecdh_encryptDEK, ecdh_ops.encryptDEK);
  EXPECT_EQ(&ecdh_decryptEDEK, ecdh_ops.decryptEDEK);
  EXPECT_EQ(&ecdh_deriveSS, ecdh_ops.deriveSS);
}

// Wrapping through a context's descriptor, under the persona's P-256 KEKs
// as the driver hands them out, is the ECDH wrapping.
TEST_F(ContextTest, OperationsThroughTheContextRoundTrip) {
  zul_test::LogCapture log;
  ASSERT_TRUE(zul_control::add_persona(21));
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(21);
  ASSERT_NE(nullptr, ctx);
  _kek pub =
      record_from<_kek>(zul_control::kek_bytes(21, KEK_TYPE_ECDH256_PUB));
  _kek priv =
      record_from<_kek>(zul_control::kek_bytes(21, KEK_TYPE_ECDH256_PRIV));
  ASSERT_EQ(65u, pub.len);

  const Bytes dek_bytes = zul_test::random_bytes(32);
  _key dek = filled<_key>(0);
  dek.len = 32;
  memcpy(dek.buf, dek_bytes.data(), 32);
  _key edek = filled<_key>(0x5A);
  ASSERT_EQ(0, ctx->ops->encryptDEK(&dek, &edek, &pub));
  EXPECT_EQ(DEK_TYPE_ECDH256_ENC, edek.type);
  EXPECT_EQ(312u, edek.len);

  // Unwrapped by name and through the descriptor alike.
  _key by_name = filled<_key>(0xEE);
  _key by_ops = filled<_key>(0xEE);
  ASSERT_EQ(0, ecdh_decryptEDEK(&edek, &by_name, &priv));
  ASSERT_EQ(0, ctx->ops->decryptEDEK(&edek, &by_ops, &priv));
  EXPECT_EQ(dek_bytes, content_of(by_name));
  EXPECT_EQ(dek_bytes, content_of(by_ops));

  // The secret of a fresh-pair request through the descriptor is the one
  // the persona's private KEK agrees with the returned public key.
  _key req = filled<_key>(0);
  req.type = DEK_TYPE_SS_REQUEST;
  _key result = filled<_key>(0);
  ASSERT_EQ(0, ctx->ops->deriveSS(&req, &result, &pub));
  EXPECT_EQ(DEK_TYPE_SS_WITH_PUB, result.type);
  EXPECT_EQ(zul_test::ecdh_session_key(Bytes(result.buf + 8, result.buf + 73),
                                       content_of(priv)),
            Bytes(result.buf + 268, result.buf + 300));
  free_ZUL_CRYPTO(ctx);
  EXPECT_EQ(Lines{}, log.texts());
}

}  // namespace
