// SPDX-License-Identifier: Apache-2.0
//
// Loaded into zulctl with LD_PRELOAD by the tests, to stop it, fail it or
// change its folder at the moments that matter for its output files. The
// file-system steps it counts are the calls that look up, create, write,
// sync, link, move or remove a file: open, open64, openat, openat64,
// fstatat, fstatat64, fchmod, write, fsync, link, linkat, rename, renameat,
// renameat2, unlink and unlinkat.
//
//   ZULCTL_SHIM_FSYNC=N:WHAT   at the Nth fsync (from 1): WHAT is a signal
//                              raised at the process (kill, term, int,
//                              hup) or "enospc", a failed fsync.
//   ZULCTL_SHIM_STEP=N:WHAT    before the Nth file-system step (from 1):
//                              WHAT is a signal (a name above, quit, or its
//                              number) raised at the process, an errno
//                              (enospc, eio) the step fails with, or
//                              "probe", a line "dumpable D core C/M" on
//                              stderr (prctl and RLIMIT_CORE at that step).
//   ZULCTL_SHIM_FAIL=CALLS:ERR every call of the CALLS (one, or several
//                              with commas: renameat,rename) fails with
//                              ERR (eio, enospc, exdev).
//   ZULCTL_SHIM_TRACE=FILE     each step appended to FILE as one line:
//                              "CALL\tNAME\tNEW\tFLAGS" (NEW for a link or
//                              move, FLAGS for an open; "-" where none).
//   ZULCTL_SHIM_SWAP=DIR:TO    before the first link or move, the folder
//                              DIR is moved to DIR.was and a symbolic link
//                              to TO put in its place.
//   ZULCTL_SHIM_PID=N          getpid() answers N.
//   ZULCTL_SHIM_NO_TMPFILE=1   opening with O_TMPFILE fails as on a file
//                              system without unnamed files.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int g_fsyncs = 0;
int g_steps = 0;
bool g_swapped = false;

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int signal_named(const char* what) {
  static const struct {
    const char* name;
    int sig;
  } names[] = {{"kill", SIGKILL},
               {"term", SIGTERM},
               {"int", SIGINT},
               {"hup", SIGHUP},
               {"quit", SIGQUIT}};
  for (const auto& n : names) {
    if (strcmp(what, n.name) == 0) return n.sig;
  }
  char* end = nullptr;
  const long v = strtol(what, &end, 10);
  return end != what && *end == '\0' && v > 0 && v < NSIG ? static_cast<int>(v)
                                                          : 0;
}

int errno_named(const char* what) {
  if (strcmp(what, "enospc") == 0) return ENOSPC;
  if (strcmp(what, "eio") == 0) return EIO;
  if (strcmp(what, "exdev") == 0) return EXDEV;
  return 0;
}

void write_fd(int fd, const std::string& text) {
  static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = real_write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void trace(const char* call, const char* name, const char* to, int flags) {
  const char* file = getenv("ZULCTL_SHIM_TRACE");
  if (file == nullptr) return;
  static auto real_open = real<int (*)(const char*, int, ...)>("open");
  static const int fd =
      real_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::string(call) + "\t" + (name ? name : "-") + "\t" +
                     (to ? to : "-") + "\t" +
                     (flags >= 0 ? std::to_string(flags) : "-") + "\n";
  write_fd(fd, line);
}

void probe() {
  struct rlimit core;
  getrlimit(RLIMIT_CORE, &core);
  write_fd(2, "dumpable " + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) +
                  " core " + std::to_string(core.rlim_cur) + "/" +
                  std::to_string(core.rlim_max) + "\n");
}

// Moves the folder of ZULCTL_SHIM_SWAP away and links another in its place.
void swap_folder() {
  const char* v = getenv("ZULCTL_SHIM_SWAP");
  if (v == nullptr || g_swapped) return;
  g_swapped = true;
  const char* colon = strchr(v, ':');
  if (colon == nullptr) return;
  const std::string dir(v, colon);
  static auto real_rename = real<int (*)(const char*, const char*)>("rename");
  if (real_rename(dir.c_str(), (dir + ".was").c_str()) != 0 ||
      symlink(colon + 1, dir.c_str()) != 0)
    write_fd(2, "interrupt_preload: cannot swap " + dir + "\n");
}

// One file-system step of |call|: false with errno set when it is to fail.
bool step(const char* call, const char* name, const char* to = nullptr,
          int flags = -1) {
  ++g_steps;
  trace(call, name, to, flags);
  const char* fail = getenv("ZULCTL_SHIM_FAIL");
  const char* colon = fail != nullptr ? strchr(fail, ':') : nullptr;
  if (colon != nullptr) {
    const std::string calls = "," + std::string(fail, colon) + ",";
    if (calls.find("," + std::string(call) + ",") != std::string::npos) {
      errno = errno_named(colon + 1);
      return false;
    }
  }
  const char* v = getenv("ZULCTL_SHIM_STEP");
  if (v != nullptr && atoi(v) == g_steps) {
    const char* what = strchr(v, ':');
    if (what == nullptr) return true;
    ++what;
    if (strcmp(what, "probe") == 0) {
      probe();
      return true;
    }
    const int err = errno_named(what);
    if (err != 0) {
      errno = err;
      return false;
    }
    const int sig = signal_named(what);
    if (sig != 0) (void)raise(sig);
  }
  return true;
}

bool refuse_tmpfile(int flags) {
  const char* v = getenv("ZULCTL_SHIM_NO_TMPFILE");
  return v != nullptr && v[0] == '1' && (flags & O_TMPFILE) == O_TMPFILE;
}

bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);

int forward_open(const char* name, const char* path, int flags, mode_t mode) {
  if (!step(name, path, nullptr, flags)) return -1;
  if (refuse_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real<OpenFn>(name)(path, flags, mode);
}

int forward_openat(const char* name, int dir, const char* path, int flags,
                   mode_t mode) {
  if (!step(name, path, nullptr, flags)) return -1;
  if (refuse_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real<OpenatFn>(name)(dir, path, flags, mode);
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto real_fsync = real<int (*)(int)>("fsync");
  if (!step("fsync", nullptr)) return -1;
  const char* v = getenv("ZULCTL_SHIM_FSYNC");
  if (v != nullptr && atoi(v) == ++g_fsyncs) {
    const char* what = strchr(v, ':');
    const int sig = what != nullptr ? signal_named(what + 1) : 0;
    if (sig != 0) (void)raise(sig);
    errno = ENOSPC;
    return -1;
  }
  return real_fsync(fd);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    // The analyzer misreads va_start in a function named open.
    mode = static_cast<mode_t>(
        va_arg(ap, int));  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
  }
  return forward_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    // The analyzer misreads va_start in a function named open.
    mode = static_cast<mode_t>(
        va_arg(ap, int));  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
  }
  return forward_open("open64", path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    // The analyzer misreads va_start in a function named open.
    mode = static_cast<mode_t>(
        va_arg(ap, int));  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
  }
  return forward_openat("openat", dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    // The analyzer misreads va_start in a function named open.
    mode = static_cast<mode_t>(
        va_arg(ap, int));  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(ap);
  }
  return forward_openat("openat64", dir, path, flags, mode);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  static auto real_fstatat =
      real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  if (!step("fstatat", path)) return -1;
  return real_fstatat(dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  static auto real_fstatat64 =
      real<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  if (!step("fstatat64", path)) return -1;
  return real_fstatat64(dir, path, st, flags);
}

int fchmod(int fd, mode_t mode) {
  static auto real_fchmod = real<int (*)(int, mode_t)>("fchmod");
  if (!step("fchmod", nullptr)) return -1;
  return real_fchmod(fd, mode);
}

ssize_t write(int fd, const void* p, size_t len) {
  static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (!step("write", nullptr)) return -1;
  return real_write(fd, p, len);
}

int link(const char* from, const char* to) {
  static auto real_link = real<int (*)(const char*, const char*)>("link");
  if (!step("link", from, to)) return -1;
  swap_folder();
  return real_link(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags) {
  static auto real_linkat =
      real<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (!step("linkat", from, to)) return -1;
  swap_folder();
  return real_linkat(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
  static auto real_rename = real<int (*)(const char*, const char*)>("rename");
  if (!step("rename", from, to)) return -1;
  swap_folder();
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real_renameat =
      real<int (*)(int, const char*, int, const char*)>("renameat");
  if (!step("renameat", from, to)) return -1;
  swap_folder();
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned int flags) {
  static auto real_renameat2 =
      real<int (*)(int, const char*, int, const char*, unsigned int)>(
          "renameat2");
  if (!step("renameat2", from, to)) return -1;
  swap_folder();
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  static auto real_unlink = real<int (*)(const char*)>("unlink");
  if (!step("unlink", path)) return -1;
  return real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
  static auto real_unlinkat = real<int (*)(int, const char*, int)>("unlinkat");
  if (!step("unlinkat", path)) return -1;
  return real_unlinkat(dir, path, flags);
}

pid_t getpid(void) {
  static auto real_getpid = real<pid_t (*)(void)>("getpid");
  const char* v = getenv("ZULCTL_SHIM_PID");
  return v != nullptr ? static_cast<pid_t>(atoi(v)) : real_getpid();
}

}  // extern "C"
