// SPDX-License-Identifier: Apache-2.0
// Descriptors of the key device and of the key-dump file: a program
// executed by a caller that holds contexts, or while the key-dump file is
// open, gets none of them, however it is started; a device descriptor never
// takes the place of a closed standard stream; free_ZUL_CRYPTO closes
// exactly its own context's descriptor; and no failure of new_ZUL_CRYPTO
// leaves a descriptor open (device absent, no descriptors left, allocation
// failure).

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "support/allocation_interposer.h"
#include "support/driver_fixture.h"
#include "support/log_capture.h"
#include "zul_crypto.h"

extern char** environ;

namespace {

constexpr int kUser = 6006;

// The descriptors open in this process.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class Descriptors : public zul_test::DriverTest {
 protected:
  Descriptors() : DriverTest(kUser) {}
  void TearDown() override {
    zul_control::set_device_present(true);
    DriverTest::TearDown();
  }
  zul_test::LogCapture log_;
};

// ---------------------------------------------------------------------------
// Executed programs.

enum class Start { kForkExec, kSpawn, kVfork };

// Every way of starting a program, by name.
const struct {
  const char* name;
  Start how;
} kStarts[] = {{"fork and exec", Start::kForkExec},
               {"posix_spawn", Start::kSpawn},
               {"vfork and exec", Start::kVfork}};

// Executes a shell (a program of the host, so this works under an emulator
// too) that checks whether any of |fds| is open in it. Returns its exit
// status (0: none of them open, 1: one was inherited), or -1.
int run_probe(const std::vector<int>& fds, Start how) {
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      "for fd; do if [ -e /proc/self/fd/$fd ]; then exit 1; fi; done; exit 0",
      "probe"};
  for (int fd : fds) command.push_back(std::to_string(fd));
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* const* envp = environ;
  const char* shell = argv[0];
  pid_t pid = -1;
  switch (how) {
    case Start::kSpawn: {
      if (posix_spawn(&pid, shell, nullptr, nullptr, argv.data(), envp) != 0) {
        return -1;
      }
      break;
    }
    case Start::kForkExec:
    case Start::kVfork:
      // What a program started through vfork inherits is what the vfork
      // case checks, so vfork it is there.
      // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
      pid = how == Start::kVfork ? vfork() : fork();
      if (pid == 0) {
        execve(shell, argv.data(), envp);
        _exit(127);
      }
      break;
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(Descriptors, ExecutedProgramsInheritNoDeviceDescriptor) {
  // Contexts made on this thread and on another one.
  std::vector<_ZUL_CRYPTO*> contexts;
  contexts.reserve(4);
  for (int i = 0; i < 3; ++i) contexts.push_back(new_ZUL_CRYPTO(kUser));
  std::thread([&] { contexts.push_back(new_ZUL_CRYPTO(kUser)); }).join();
  std::vector<int> fds;
  for (_ZUL_CRYPTO* ctx : contexts) {
    ASSERT_NE(ctx, nullptr);
    fds.push_back(ctx->fd);
  }
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start.name);
    EXPECT_EQ(run_probe(fds, start.how), 0);
  }
  // The probe tells an inherited descriptor apart.
  const int inherited = dup(fds[0]);
  ASSERT_GE(inherited, 0);
  EXPECT_EQ(run_probe({inherited}, Start::kSpawn), 1);
  close(inherited);
  for (_ZUL_CRYPTO* ctx : contexts) free_ZUL_CRYPTO(ctx);
}

TEST_F(Descriptors, ExecutedProgramsInheritNoKeyDumpDescriptor) {
  if (const char* why =
          zul_control::unsupported(zul_control::Feature::kKeyDumpOpenHook)) {
    GTEST_SKIP() << why;
  }
  zul_control::set_key_dump("1");
  // Programs started while the library holds the file open, as another
  // thread could start them.
  std::vector<std::pair<const char*, int>> results;
  zul_control::on_key_dump_open([&](int fd) {
    for (const auto& start : kStarts) {
      results.emplace_back(start.name, run_probe({fd}, start.how));
    }
    // The probe tells an inherited descriptor apart.
    const int inherited = fcntl(fd, F_DUPFD, 3);
    results.emplace_back("a copy without close-on-exec",
                         run_probe({inherited}, Start::kSpawn));
    close(inherited);
  });
  EXPECT_EQ(is_key_dump_enabled(), 1);
  zul_control::on_key_dump_open(nullptr);
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(results[i].first);
    EXPECT_EQ(results[i].second, i < 3 ? 0 : 1);
  }
}

// ---------------------------------------------------------------------------
// Standard streams.

// What new_ZUL_CRYPTO did while descriptor |closed| was not open.
struct StreamClosed {
  int ctx_fd = -1;
  bool low_open = true;
  bool cloexec = false;
  bool request_ok = false;
  int device_descriptors = -1;
};

StreamClosed with_stream_closed(int closed) {
  StreamClosed r;
  const int saved = fcntl(closed, F_DUPFD_CLOEXEC, 10);
  if (saved < 0) return r;
  close(closed);
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser);
  r.low_open = is_open(closed);
  if (ctx != nullptr) {
    r.ctx_fd = ctx->fd;
    r.cloexec = (fcntl(ctx->fd, F_GETFD) & FD_CLOEXEC) != 0;
    _key dek{}, edek{}, back{};
    dek.len = 32;
    memset(dek.buf, 0x17, 32);
    r.request_ok = encrypt_dek(ctx, &dek, &edek) >= 0 &&
                   decrypt_edek(ctx, &edek, 0, &back) == 0 &&
                   memcmp(back.buf, dek.buf, 32) == 0;
    r.device_descriptors = zul_control::open_device_descriptors();
    free_ZUL_CRYPTO(ctx);
  }
  dup2(saved, closed);
  close(saved);
  return r;
}

TEST_F(Descriptors, DeviceNeverTakesAStandardStreamsPlace) {
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    const std::set<int> before = open_descriptors();
    const StreamClosed r = with_stream_closed(closed);
    EXPECT_GT(r.ctx_fd, 2);
    EXPECT_FALSE(r.low_open);
    EXPECT_TRUE(r.cloexec);
    EXPECT_TRUE(r.request_ok);
    EXPECT_EQ(r.device_descriptors, 1);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(zul_control::open_device_descriptors(), 0);
  }
}

// ---------------------------------------------------------------------------
// Release.

TEST_F(Descriptors, FreeClosesExactlyItsOwnDescriptor) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  _ZUL_CRYPTO* a = new_ZUL_CRYPTO(kUser);
  _ZUL_CRYPTO* b = new_ZUL_CRYPTO(kUser);
  _ZUL_CRYPTO* c = new_ZUL_CRYPTO(kUser);
  ASSERT_TRUE(a && b && c);
  const int b_fd = b->fd;
  std::set<int> expected = open_descriptors();
  expected.erase(b_fd);

  free_ZUL_CRYPTO(b);
  EXPECT_EQ(open_descriptors(), expected);
  EXPECT_FALSE(is_open(b_fd));
  EXPECT_EQ(zul_control::open_device_descriptors(), 2);

  // The other contexts still reach the driver.
  for (_ZUL_CRYPTO* ctx : {a, c}) {
    _key dek{}, edek{}, out{};
    dek.len = 32;
    memset(dek.buf, 0x42, 32);
    EXPECT_GE(encrypt_dek(ctx, &dek, &edek), 0);
    EXPECT_EQ(decrypt_edek(ctx, &edek, 0, &out), 0);
  }
  free_ZUL_CRYPTO(a);
  free_ZUL_CRYPTO(c);
  EXPECT_EQ(zul_control::open_device_descriptors(), 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// ---------------------------------------------------------------------------
// Failures of new_ZUL_CRYPTO.

TEST_F(Descriptors, NoDescriptorLeftWhenTheDeviceIsAbsent) {
  const std::set<int> before = open_descriptors();
  zul_control::set_device_present(false);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(new_ZUL_CRYPTO(kUser), nullptr);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(zul_control::open_device_descriptors(), 0);
}

TEST_F(Descriptors, NoDescriptorLeftWhenNoneAreLeft) {
  // Valgrind (ZUL_UNDER_VALGRIND set) keeps the descriptor limit to itself.
  if (getenv("ZUL_UNDER_VALGRIND") != nullptr) {
    GTEST_SKIP() << "descriptor limit not settable under valgrind";
  }
  const std::set<int> before = open_descriptors();
  ASSERT_FALSE(before.empty()) << "no descriptor seen open";
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  // Fill the table up to a lowered limit, so that the device cannot be
  // opened.
  struct rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(*before.rbegin()) + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
  }
  const int err = errno;
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser);
  for (int fd : fillers) close(fd);
  // Read once the table has room again: the sanitizers' own checks need
  // descriptors.
  const std::vector<std::string> lines = log_.texts();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  EXPECT_EQ(err, EMFILE);
  EXPECT_EQ(ctx, nullptr);
  free_ZUL_CRYPTO(ctx);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("zul_open_req_drv : open(/dev/dek_req) "
                                  "failed - ") +
                          strerror(EMFILE));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(zul_control::open_device_descriptors(), 0);
}

TEST_F(Descriptors, NoDescriptorLeftWhenAnAllocationFails) {
  const std::set<int> before = open_descriptors();
  long failures = 0;
  for (long k = 1; k < 100; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
    zul_alloc::arm(k);
    _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser);
    const zul_alloc::Tally tally = zul_alloc::disarm();
    if (!tally.failed) {
      ASSERT_NE(ctx, nullptr);
      EXPECT_GE(ctx->fd, 0);
      free_ZUL_CRYPTO(ctx);
      break;
    }
    ++failures;
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(tally.live.empty());
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(zul_control::open_device_descriptors(), 0);
  }
  EXPECT_GE(failures, 1);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
