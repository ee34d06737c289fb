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
#include "emulator/emulator_internal.h"

#if defined(__TIMESIZE) && __TIMESIZE == 32
// 32-bit glibc with a 64-bit time_t calls ioctl by this name.
#define ZUL_EMULATOR_IOCTL_TIME64 1
#else
#define ZUL_EMULATOR_IOCTL_TIME64 0
#endif

// glibc declares these only for fortified builds.
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
#if ZUL_EMULATOR_IOCTL_TIME64
int __ioctl_time64(int fd, unsigned long request, ...) __THROW;
#endif
}

namespace zul_emulator {
namespace {

constexpr char kKeyDumpPath[] = "/sys/class/misc/dek_log/key_dump";
constexpr char kPlaceholderPath[] = "/dev/null";

// Set while this thread is inside dlsym: an entry point called from there
// takes the system-call path instead of resolving again.
thread_local bool t_resolving = false;

// The next definition after this object of the entry point |Self|, named
// |name| (libc's), or null while it cannot be looked up. Each entry point
// keeps what it found in a slot of its own. Keeps errno.
template <auto Self>
decltype(Self) next(const char* name) {
  // The slot holds the address as dlsym gives it: the entry point's type
  // carries its declaration's attributes, which a template argument drops.
  // Constant-initialised, so usable before static constructors run.
  static std::atomic<void*> slot{nullptr};
  void* fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr && !t_resolving) {
    const int saved_errno = errno;
    t_resolving = true;
    fn = dlsym(RTLD_NEXT, name);
    t_resolving = false;
    errno = saved_errno;
    if (fn != nullptr) slot.store(fn, std::memory_order_release);
  }
  return reinterpret_cast<decltype(Self)>(fn);
}

// The system call |number|, for the paths that cannot reach libc.
template <typename... Args>
int sys(long number, Args... args) {
  return static_cast<int>(syscall(number, args...));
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
  return sys(SYS_openat, dirfd, path, flags, mode);
}

int real_close(int fd) {
  if (auto fn = next<&::close>("close")) return fn(fd);
  return sys(SYS_close, fd);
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
  auto fn = next<&::open>("open");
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
  if (!write_all(fd, content) || sys(SYS_fcntl, fd, F_ADD_SEALS, seals) != 0 ||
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

// Routes an open of |path| (relative to |dirfd|) by the entry point |Self|,
// named |name|: the device, the key-dump file, or the entry point's next
// definition, called by |call| with the caller's arguments. While that
// cannot be looked up, the system call opens the path, with |extra_flags|
// added: the large-file names pass O_LARGEFILE, which their libc
// definitions add.
template <auto Self, typename Call>
int route_open(const char* name, int extra_flags, int dirfd, const char* path,
               int flags, mode_t mode, Call call) {
  switch (classify(path)) {
    case Target::kDevice:
      return open_device(flags, mode);
    case Target::kKeyDump:
      return open_key_dump(flags);
    case Target::kLibc:
      break;
  }
  if (auto fn = next<Self>(name)) return handed_out(call(fn));
  return handed_out(sys_openat(dirfd, path, flags | extra_flags, mode));
}

// Routes an fopen of |path| by the entry point |Self|, named |name|: the
// key-dump file, or the entry point's next definition (while that cannot be
// looked up, a stream over the system call's descriptor).
template <auto Self>
FILE* route_fopen(const char* name, const char* path, const char* mode) {
  if (classify(path) == Target::kKeyDump) return stream_of(mode, open_key_dump);
  FILE* f = nullptr;
  if (auto fn = next<Self>(name)) {
    f = fn(path, mode);
  } else {
    f = stream_of(mode, [path](int flags) {
      return sys_openat(AT_FDCWD, path, flags, 0666);
    });
  }
  if (f != nullptr) forget(fileno(f));
  return f;
}

// Routes an ioctl by the entry point |Self|, named |name|: the driver for a
// device descriptor, the entry point's next definition (or the system call)
// for any other.
template <auto Self>
int route_ioctl(const char* name, int fd, unsigned long request, void* arg) {
  if (is_device(fd)) return internal::device_ioctl(request, arg);
  if (auto fn = next<Self>(name)) return fn(fd, request, arg);
  return sys(SYS_ioctl, fd, request, arg);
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

// An fcntl by the entry point |Self|, named |name|, through its next
// definition (or the system call); a copy it makes is tracked.
template <auto Self>
int route_fcntl(const char* name, int fd, int cmd, void* arg) {
  auto fn = next<Self>(name);
  const int result =
      fn != nullptr ? fn(fd, cmd, arg) : sys(SYS_fcntl, fd, cmd, arg);
  return duplicates(cmd) ? copied(fd, result) : result;
}

}  // namespace

namespace internal {

int device_descriptor_count() { return g_device_count.load(); }

}  // namespace internal
}  // namespace zul_emulator

// The entry points. Most come in pairs alike but for the name: each open
// and its large-file name (which passes O_LARGEFILE as its extra flags),
// ioctl and its 64-bit-time name, fcntl and fcntl64, fopen and fopen64. One
// macro a signature defines both of a pair.

// The variable arguments are read in each entry point itself. |mode| and
// |arg| name the variables the macros declare, so they cannot be bracketed.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZUL_EMULATOR_MODE_ARG(flags, last, mode) \
  mode_t mode = 0;                               \
  if (zul_emulator::needs_mode(flags)) {         \
    va_list ap;                                  \
    va_start(ap, last);                          \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                                  \
  }

// ioctl's and fcntl's third argument is an int or a pointer by request; it
// is passed on as libc itself reads it.
#define ZUL_EMULATOR_POINTER_ARG(last, arg) \
  void* arg = nullptr;                      \
  {                                         \
    va_list ap;                             \
    va_start(ap, last);                     \
    arg = va_arg(ap, void*);                \
    va_end(ap);                             \
  }
// NOLINTEND(bugprone-macro-parentheses)

// open(path, flags, ...) and open64.
#define ZUL_EMULATOR_OPEN(name, extra_flags)             \
  int name(const char* path, int flags, ...) {           \
    ZUL_EMULATOR_MODE_ARG(flags, flags, mode)            \
    return zul_emulator::route_open<&::name>(            \
        #name, extra_flags, AT_FDCWD, path, flags, mode, \
        [&](auto fn) { return fn(path, flags, mode); }); \
  }

// openat(dirfd, path, flags, ...) and openat64.
#define ZUL_EMULATOR_OPENAT(name, extra_flags)                  \
  int name(int dirfd, const char* path, int flags, ...) {       \
    ZUL_EMULATOR_MODE_ARG(flags, flags, mode)                   \
    return zul_emulator::route_open<&::name>(                   \
        #name, extra_flags, dirfd, path, flags, mode,           \
        [&](auto fn) { return fn(dirfd, path, flags, mode); }); \
  }

// The fortified __open_2(path, flags) and __open64_2: no mode.
#define ZUL_EMULATOR_OPEN_2(name, extra_flags)        \
  int name(const char* path, int flags) {             \
    return zul_emulator::route_open<&::name>(         \
        #name, extra_flags, AT_FDCWD, path, flags, 0, \
        [&](auto fn) { return fn(path, flags); });    \
  }

// The fortified __openat_2(dirfd, path, flags) and __openat64_2.
#define ZUL_EMULATOR_OPENAT_2(name, extra_flags)          \
  int name(int dirfd, const char* path, int flags) {      \
    return zul_emulator::route_open<&::name>(             \
        #name, extra_flags, dirfd, path, flags, 0,        \
        [&](auto fn) { return fn(dirfd, path, flags); }); \
  }

#define ZUL_EMULATOR_IOCTL(name)                                        \
  int name(int fd, unsigned long request, ...) __THROW {                \
    ZUL_EMULATOR_POINTER_ARG(request, arg)                              \
    return zul_emulator::route_ioctl<&::name>(#name, fd, request, arg); \
  }

#define ZUL_EMULATOR_FCNTL(name)                                    \
  int name(int fd, int cmd, ...) {                                  \
    ZUL_EMULATOR_POINTER_ARG(cmd, arg)                              \
    return zul_emulator::route_fcntl<&::name>(#name, fd, cmd, arg); \
  }

#define ZUL_EMULATOR_FOPEN(name)                                  \
  FILE* name(const char* path, const char* mode) {                \
    return zul_emulator::route_fopen<&::name>(#name, path, mode); \
  }

extern "C" {

ZUL_EMULATOR_OPEN(open, 0)
ZUL_EMULATOR_OPEN(open64, O_LARGEFILE)
ZUL_EMULATOR_OPENAT(openat, 0)
ZUL_EMULATOR_OPENAT(openat64, O_LARGEFILE)
ZUL_EMULATOR_OPEN_2(__open_2, 0)
ZUL_EMULATOR_OPEN_2(__open64_2, O_LARGEFILE)
ZUL_EMULATOR_OPENAT_2(__openat_2, 0)
ZUL_EMULATOR_OPENAT_2(__openat64_2, O_LARGEFILE)
ZUL_EMULATOR_IOCTL(ioctl)
#if ZUL_EMULATOR_IOCTL_TIME64
ZUL_EMULATOR_IOCTL(__ioctl_time64)
#endif
ZUL_EMULATOR_FCNTL(fcntl)
ZUL_EMULATOR_FCNTL(fcntl64)
ZUL_EMULATOR_FOPEN(fopen)
ZUL_EMULATOR_FOPEN(fopen64)

int dup(int fd) __THROW {
  auto fn = zul_emulator::next<&::dup>("dup");
  return zul_emulator::copied(
      fd,
      fn != nullptr ? fn(fd) : zul_emulator::sys(SYS_fcntl, fd, F_DUPFD, 0));
}

int dup2(int fd, int to) __THROW {
  auto fn = zul_emulator::next<&::dup2>("dup2");
  return zul_emulator::copied(
      fd, fn != nullptr ? fn(fd, to) : zul_emulator::sys(SYS_dup3, fd, to, 0));
}

int dup3(int fd, int to, int flags) __THROW {
  auto fn = zul_emulator::next<&::dup3>("dup3");
  return zul_emulator::copied(
      fd, fn != nullptr ? fn(fd, to, flags)
                        : zul_emulator::sys(SYS_dup3, fd, to, flags));
}

int close(int fd) {
  zul_emulator::forget(fd);
  return zul_emulator::real_close(fd);
}

}  // extern "C"
