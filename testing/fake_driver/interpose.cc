// SPDX-License-Identifier: Apache-2.0
// The libc entry points of the emulated driver: every way glibc opens a
// path, ioctl and close, the ways it copies a descriptor (dup, dup2, dup3,
// fcntl with F_DUPFD or F_DUPFD_CLOEXEC), and fopen. Paths and descriptors of
// the emulated device and of the key-dump file are served here; everything else
// goes to the next definition (libc), found lazily with dlsym(RTLD_NEXT) and,
// while that is not available, reached through the system call.

// The entry points are defined under their own names, so this file must
// see libc's declarations without the large-file and 64-bit-time renames
// and without the fortified inline wrappers.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "driver/dek_ioctl.h"
#include "fake_driver/fake_internal.h"

#if defined(__TIMESIZE) && __TIMESIZE == 32
// 32-bit glibc with a 64-bit time_t calls ioctl by this name.
#define ZUL_FAKE_IOCTL_TIME64 1
#else
#define ZUL_FAKE_IOCTL_TIME64 0
#endif

// glibc declares these only for fortified builds.
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
#if ZUL_FAKE_IOCTL_TIME64
int __ioctl_time64(int fd, unsigned long request, ...);
#endif
}

namespace zul_fake {
namespace {

constexpr char kKeyDumpPath[] = "/sys/class/misc/dek_log/key_dump";
constexpr char kPlaceholderPath[] = "/dev/null";

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);
using FopenFn = FILE* (*)(const char*, const char*);
using FcntlFn = int (*)(int, int, ...);
using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);

std::atomic<OpenFn> g_open{nullptr};
std::atomic<OpenFn> g_open64{nullptr};
std::atomic<OpenatFn> g_openat{nullptr};
std::atomic<OpenatFn> g_openat64{nullptr};
std::atomic<Open2Fn> g_open_2{nullptr};
std::atomic<Open2Fn> g_open64_2{nullptr};
std::atomic<Openat2Fn> g_openat_2{nullptr};
std::atomic<Openat2Fn> g_openat64_2{nullptr};
std::atomic<IoctlFn> g_ioctl{nullptr};
#if ZUL_FAKE_IOCTL_TIME64
std::atomic<IoctlFn> g_ioctl_time64{nullptr};
#endif
std::atomic<CloseFn> g_close{nullptr};
std::atomic<FopenFn> g_fopen{nullptr};
std::atomic<FopenFn> g_fopen64{nullptr};
std::atomic<FcntlFn> g_fcntl{nullptr};
std::atomic<FcntlFn> g_fcntl64{nullptr};
std::atomic<DupFn> g_dup{nullptr};
std::atomic<Dup2Fn> g_dup2{nullptr};
std::atomic<Dup3Fn> g_dup3{nullptr};

// Set while this thread is inside dlsym: an entry point called from there
// takes the system-call path instead of resolving again.
thread_local bool t_resolving = false;

// The next definition of |name| after this object, or null while it cannot
// be looked up. Keeps errno.
template <typename Fn>
Fn next(std::atomic<Fn>* slot, const char* name) {
  Fn fn = slot->load(std::memory_order_acquire);
  if (fn != nullptr || t_resolving) return fn;
  const int saved_errno = errno;
  t_resolving = true;
  fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  t_resolving = false;
  errno = saved_errno;
  if (fn != nullptr) slot->store(fn, std::memory_order_release);
  return fn;
}

// Device descriptors, by number. Lock-free, so that close and the
// pass-through paths never wait for the driver's mutex.
constexpr int kMaxDescriptors = 1 << 16;
std::atomic<unsigned char> g_is_device[kMaxDescriptors];
std::atomic<int> g_device_count{0};

bool is_device(int fd) {
  return fd >= 0 && fd < kMaxDescriptors &&
         g_is_device[fd].load(std::memory_order_acquire) != 0;
}

// Returns false when |fd| is beyond the table.
bool track(int fd) {
  if (fd < 0 || fd >= kMaxDescriptors) return false;
  if (g_is_device[fd].exchange(1) == 0) g_device_count.fetch_add(1);
  return true;
}

// |fd| is no device descriptor (any more): closed, or handed out anew.
void forget(int fd) {
  if (fd < 0 || fd >= kMaxDescriptors) return;
  if (g_is_device[fd].exchange(0) != 0) g_device_count.fetch_sub(1);
}

bool needs_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int sys_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
}

int real_close(int fd) {
  if (CloseFn fn = next(&g_close, "close")) return fn(fd);
  return static_cast<int>(syscall(SYS_close, fd));
}

enum class Target { kLibc, kDevice, kKeyDump };

Target classify(const char* path) {
  // A null path goes to libc, which reports it; the entry points' non-null
  // declarations must not let the test be dropped.
  const char* volatile laundered = path;
  const char* p = laundered;
  if (p == nullptr) return Target::kLibc;
  if (strcmp(p, zul::kDekDevicePath) == 0) return Target::kDevice;
  if (strcmp(p, kKeyDumpPath) == 0) return Target::kKeyDump;
  return Target::kLibc;
}

// A descriptor of the placeholder file with the caller's flags, tracked as
// a device descriptor.
int open_device(int flags, mode_t mode) {
  if (!internal::device_present()) {
    errno = ENOENT;
    return -1;
  }
  OpenFn fn = next(&g_open, "open");
  const int fd = fn != nullptr
                     ? fn(kPlaceholderPath, flags, mode)
                     : sys_openat(AT_FDCWD, kPlaceholderPath, flags, mode);
  if (fd < 0) return -1;
  if (!track(fd)) {
    real_close(fd);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A read-only descriptor of the key-dump file: a sealed memory file holding
// the content, positioned at its start.
int open_key_dump_content(int flags) {
  std::string content;
  if (!internal::key_dump_content(&content)) {
    errno = ENOENT;
    return -1;
  }
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  const unsigned int memfd_flags =
      MFD_ALLOW_SEALING | ((flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0u);
  const int fd = memfd_create("key_dump", memfd_flags);
  if (fd < 0) return -1;
  forget(fd);
  const int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (!write_all(fd, content) ||
      static_cast<int>(syscall(SYS_fcntl, fd, F_ADD_SEALS, seals)) != 0 ||
      lseek(fd, 0, SEEK_SET) != 0) {
    const int saved_errno = errno;
    real_close(fd);
    errno = saved_errno;
    return -1;
  }
  internal::key_dump_opened(fd);
  return fd;
}

int open_key_dump(int flags) {
  try {
    return open_key_dump_content(flags);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

// open(2) flags of an fopen mode; -1 for a malformed mode.
int mode_flags(const char* mode) {
  int flags = 0;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  for (const char* c = mode + 1; *c != '\0' && *c != ','; ++c) {
    if (*c == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*c == 'e') flags |= O_CLOEXEC;
    if (*c == 'x') flags |= O_EXCL;
  }
  return flags;
}

// A stream over the descriptor from |open_fd| (given the mode's flags).
template <typename OpenFd>
FILE* stream_of(const char* mode, OpenFd open_fd) {
  const int flags = mode_flags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = open_fd(flags);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) {
    const int saved_errno = errno;
    real_close(fd);
    errno = saved_errno;
  }
  return f;
}

// A descriptor libc handed out is no device descriptor, whatever number it
// reuses.
int handed_out(int fd) {
  forget(fd);
  return fd;
}

int libc_open(std::atomic<OpenFn>* slot, const char* name, int extra_flags,
              const char* path, int flags, mode_t mode) {
  if (OpenFn fn = next(slot, name)) return handed_out(fn(path, flags, mode));
  return handed_out(sys_openat(AT_FDCWD, path, flags | extra_flags, mode));
}

int libc_openat(std::atomic<OpenatFn>* slot, const char* name, int extra_flags,
                int dirfd, const char* path, int flags, mode_t mode) {
  if (OpenatFn fn = next(slot, name)) {
    return handed_out(fn(dirfd, path, flags, mode));
  }
  return handed_out(sys_openat(dirfd, path, flags | extra_flags, mode));
}

int libc_open_2(std::atomic<Open2Fn>* slot, const char* name, int extra_flags,
                const char* path, int flags) {
  if (Open2Fn fn = next(slot, name)) return handed_out(fn(path, flags));
  return handed_out(sys_openat(AT_FDCWD, path, flags | extra_flags, 0));
}

int libc_openat_2(std::atomic<Openat2Fn>* slot, const char* name,
                  int extra_flags, int dirfd, const char* path, int flags) {
  if (Openat2Fn fn = next(slot, name)) {
    return handed_out(fn(dirfd, path, flags));
  }
  return handed_out(sys_openat(dirfd, path, flags | extra_flags, 0));
}

FILE* libc_fopen(std::atomic<FopenFn>* slot, const char* name, const char* path,
                 const char* mode) {
  FILE* f = nullptr;
  if (FopenFn fn = next(slot, name)) {
    f = fn(path, mode);
  } else {
    f = stream_of(mode, [path](int flags) {
      return sys_openat(AT_FDCWD, path, flags, 0666);
    });
  }
  if (f != nullptr) forget(fileno(f));
  return f;
}

int libc_ioctl(std::atomic<IoctlFn>* slot, const char* name, int fd,
               unsigned long request, void* arg) {
  if (IoctlFn fn = next(slot, name)) return fn(fd, request, arg);
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

// A copy of a descriptor is a device descriptor when the original is one;
// the number it lands on is no device descriptor otherwise.
int copied(int from, int to) {
  if (to < 0) return to;
  const int saved_errno = errno;
  if (is_device(from)) {
    if (!track(to)) {
      real_close(to);
      errno = EMFILE;
      return -1;
    }
  } else {
    forget(to);
  }
  errno = saved_errno;
  return to;
}

bool duplicates(int cmd) { return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC; }

int libc_fcntl(std::atomic<FcntlFn>* slot, const char* name, int fd, int cmd,
               void* arg) {
  int result = 0;
  if (FcntlFn fn = next(slot, name)) {
    result = fn(fd, cmd, arg);
  } else {
    result = static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
  }
  return duplicates(cmd) ? copied(fd, result) : result;
}

// Routes an open of |path|: the device, the key-dump file, or |to_libc|.
template <typename ToLibc>
int route_open(const char* path, int flags, mode_t mode, ToLibc to_libc) {
  switch (classify(path)) {
    case Target::kDevice:
      return open_device(flags, mode);
    case Target::kKeyDump:
      return open_key_dump(flags);
    case Target::kLibc:
      break;
  }
  return to_libc();
}

template <typename ToLibc>
FILE* route_fopen(const char* path, const char* mode, ToLibc to_libc) {
  if (classify(path) == Target::kKeyDump) return stream_of(mode, open_key_dump);
  return to_libc();
}

}  // namespace

namespace internal {

int device_descriptor_count() { return g_device_count.load(); }

}  // namespace internal
}  // namespace zul_fake

using zul_fake::Target;

// |mode| names the variable the macro declares, so it cannot be bracketed.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZUL_FAKE_MODE_ARG(flags, last, mode)     \
  mode_t mode = 0;                               \
  if (zul_fake::needs_mode(flags)) {             \
    va_list ap;                                  \
    va_start(ap, last);                          \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                                  \
  }
// NOLINTEND(bugprone-macro-parentheses)

extern "C" {

int open(const char* path, int flags, ...) {
  ZUL_FAKE_MODE_ARG(flags, flags, mode)
  return zul_fake::route_open(path, flags, mode, [&] {
    return zul_fake::libc_open(&zul_fake::g_open, "open", 0, path, flags, mode);
  });
}

int open64(const char* path, int flags, ...) {
  ZUL_FAKE_MODE_ARG(flags, flags, mode)
  return zul_fake::route_open(path, flags, mode, [&] {
    return zul_fake::libc_open(&zul_fake::g_open64, "open64", O_LARGEFILE, path,
                               flags, mode);
  });
}

int openat(int dirfd, const char* path, int flags, ...) {
  ZUL_FAKE_MODE_ARG(flags, flags, mode)
  return zul_fake::route_open(path, flags, mode, [&] {
    return zul_fake::libc_openat(&zul_fake::g_openat, "openat", 0, dirfd, path,
                                 flags, mode);
  });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  ZUL_FAKE_MODE_ARG(flags, flags, mode)
  return zul_fake::route_open(path, flags, mode, [&] {
    return zul_fake::libc_openat(&zul_fake::g_openat64, "openat64", O_LARGEFILE,
                                 dirfd, path, flags, mode);
  });
}

int __open_2(const char* path, int flags) {
  return zul_fake::route_open(path, flags, 0, [&] {
    return zul_fake::libc_open_2(&zul_fake::g_open_2, "__open_2", 0, path,
                                 flags);
  });
}

int __open64_2(const char* path, int flags) {
  return zul_fake::route_open(path, flags, 0, [&] {
    return zul_fake::libc_open_2(&zul_fake::g_open64_2, "__open64_2",
                                 O_LARGEFILE, path, flags);
  });
}

int __openat_2(int dirfd, const char* path, int flags) {
  return zul_fake::route_open(path, flags, 0, [&] {
    return zul_fake::libc_openat_2(&zul_fake::g_openat_2, "__openat_2", 0,
                                   dirfd, path, flags);
  });
}

int __openat64_2(int dirfd, const char* path, int flags) {
  return zul_fake::route_open(path, flags, 0, [&] {
    return zul_fake::libc_openat_2(&zul_fake::g_openat64_2, "__openat64_2",
                                   O_LARGEFILE, dirfd, path, flags);
  });
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (zul_fake::is_device(fd)) {
    return zul_fake::internal::device_ioctl(request, arg);
  }
  return zul_fake::libc_ioctl(&zul_fake::g_ioctl, "ioctl", fd, request, arg);
}

#if ZUL_FAKE_IOCTL_TIME64
int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (zul_fake::is_device(fd)) {
    return zul_fake::internal::device_ioctl(request, arg);
  }
  return zul_fake::libc_ioctl(&zul_fake::g_ioctl_time64, "__ioctl_time64", fd,
                              request, arg);
}
#endif

// fcntl's third argument is an int or a pointer by command; it is passed on
// as libc itself reads it.
int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return zul_fake::libc_fcntl(&zul_fake::g_fcntl, "fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return zul_fake::libc_fcntl(&zul_fake::g_fcntl64, "fcntl64", fd, cmd, arg);
}

int dup(int fd) __THROW {
  zul_fake::DupFn fn = zul_fake::next(&zul_fake::g_dup, "dup");
  const int to = fn != nullptr
                     ? fn(fd)
                     : static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD, 0));
  return zul_fake::copied(fd, to);
}

int dup2(int fd, int to) __THROW {
  zul_fake::Dup2Fn fn = zul_fake::next(&zul_fake::g_dup2, "dup2");
  const int result = fn != nullptr
                         ? fn(fd, to)
                         : static_cast<int>(syscall(SYS_dup3, fd, to, 0));
  return zul_fake::copied(fd, result);
}

int dup3(int fd, int to, int flags) __THROW {
  zul_fake::Dup3Fn fn = zul_fake::next(&zul_fake::g_dup3, "dup3");
  const int result = fn != nullptr
                         ? fn(fd, to, flags)
                         : static_cast<int>(syscall(SYS_dup3, fd, to, flags));
  return zul_fake::copied(fd, result);
}

int close(int fd) {
  zul_fake::forget(fd);
  return zul_fake::real_close(fd);
}

FILE* fopen(const char* path, const char* mode) {
  return zul_fake::route_fopen(path, mode, [&] {
    return zul_fake::libc_fopen(&zul_fake::g_fopen, "fopen", path, mode);
  });
}

FILE* fopen64(const char* path, const char* mode) {
  return zul_fake::route_fopen(path, mode, [&] {
    return zul_fake::libc_fopen(&zul_fake::g_fopen64, "fopen64", path, mode);
  });
}

}  // extern "C"
