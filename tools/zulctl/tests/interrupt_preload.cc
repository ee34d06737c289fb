// SPDX-License-Identifier: Apache-2.0
//
// Loaded into zulctl with LD_PRELOAD by the tests, to stop it at the one
// moment that matters for its output files: after a file's bytes are
// written and before the file is published, where zulctl syncs it.
//
//   ZULCTL_SHIM_FSYNC=N:WHAT   at the Nth fsync (from 1): WHAT is a signal
//                              raised at the process (kill, term, int,
//                              hup) or "enospc", a failed fsync.
//   ZULCTL_SHIM_NO_TMPFILE=1   opening with O_TMPFILE fails as on a file
//                              system without unnamed files.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int g_fsyncs = 0;

int signal_named(const char* what) {
  if (strcmp(what, "kill") == 0) return SIGKILL;
  if (strcmp(what, "term") == 0) return SIGTERM;
  if (strcmp(what, "int") == 0) return SIGINT;
  if (strcmp(what, "hup") == 0) return SIGHUP;
  return 0;
}

bool refuse_tmpfile(int flags) {
  const char* v = getenv("ZULCTL_SHIM_NO_TMPFILE");
  return v != nullptr && v[0] == '1' && (flags & O_TMPFILE) == O_TMPFILE;
}

bool takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

template <typename Open>
int forward_open(const char* name, const char* path, int flags, mode_t mode) {
  if (refuse_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
  return real(path, flags, mode);
}

using OpenFn = int (*)(const char*, int, ...);

}  // namespace

extern "C" {

int fsync(int fd) {
  static int (*real)(int) =
      reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  const char* v = getenv("ZULCTL_SHIM_FSYNC");
  if (v != nullptr && atoi(v) == ++g_fsyncs) {
    const char* what = strchr(v, ':');
    const int sig = what != nullptr ? signal_named(what + 1) : 0;
    if (sig != 0) (void)raise(sig);
    errno = ENOSPC;
    return -1;
  }
  return real(fd);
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
  return forward_open<OpenFn>("open", path, flags, mode);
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
  return forward_open<OpenFn>("open64", path, flags, mode);
}

}  // extern "C"
