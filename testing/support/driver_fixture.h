// SPDX-License-Identifier: Apache-2.0
// Fixtures of the tests that talk to the key driver: the emulated one, or
// the kernel module through its control interface, which offers the same
// zul_emulator functions. Header-only, so that each program calls the driver it
// links.

#ifndef ZUL_TESTING_SUPPORT_DRIVER_FIXTURE_H_
#define ZUL_TESTING_SUPPORT_DRIVER_FIXTURE_H_

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <optional>

#include "emulator/emulator.h"
#include "zul_crypto.h"

namespace zul_test {

inline constexpr char kDriverDevice[] = "/dev/dek_req";

// A test on a driver that is reset before and after it and that knows
// |persona|, when one is given, from the start.
class DriverTest : public ::testing::Test {
 protected:
  DriverTest() = default;
  explicit DriverTest(int persona) : persona_(persona) {}

  void SetUp() override {
    zul_control::reset();
    if (persona_.has_value()) {
      ASSERT_TRUE(zul_control::add_persona(*persona_));
    }
  }
  void TearDown() override { zul_control::reset(); }

  int persona() const { return persona_.value(); }

 private:
  std::optional<int> persona_;
};

// The same with a descriptor of the device, fd_, open during the test.
class DeviceTest : public DriverTest {
 protected:
  using DriverTest::DriverTest;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DriverTest::SetUp());
    fd_ = open(kDriverDevice, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0) << strerror(errno);
  }
  void TearDown() override {
    if (fd_ >= 0) (void)close(fd_);
    DriverTest::TearDown();
  }

  // |plain| wrapped by the driver for the persona; the request log is
  // cleared afterwards, so that a test sees only its own requests.
  _key wrapped(const _key& plain) {
    _key dek = plain;
    _key edek;
    memset(&edek, 0, sizeof(edek));
    EXPECT_EQ(0, zul_drv_encrypt_dek(fd_, persona(), &dek, &edek));
    zul_control::clear_requests();
    return edek;
  }

  int fd_ = -1;
};

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_DRIVER_FIXTURE_H_
