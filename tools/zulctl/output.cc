// SPDX-License-Identifier: Apache-2.0
//
// Staged output files and standard output. A file is staged without a name
// (O_TMPFILE) in its folder and linked under its name once complete; where
// the file system has no such files, it is staged under a name with random
// bytes that the handler of every signal whose default ends the process
// removes.

#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__ANDROID__) && __ANDROID_API__ < 30
#include <sys/syscall.h>
#endif

#include <string>
#include <vector>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace zulctl {
namespace {

// ---------------------------------------------------------------------------
// Named staging files, removed when a signal ends the process.

constexpr int kSlots = 4;
constexpr size_t kNameMax = 256;  // a name in a folder (NAME_MAX and its NUL)
struct Slot {
  volatile sig_atomic_t used;
  int dir;
  char name[kNameMax];
};
Slot g_slots[kSlots];

// Every signal whose default action ends the process, but SIGKILL (which
// cannot be caught); the real-time ones are added where installed.
constexpr int kFatalSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
};

extern "C" void remove_staged_and_die(int sig) {
  for (Slot& slot : g_slots) {
    if (slot.used != 0) (void)unlinkat(slot.dir, slot.name, 0);
  }
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  (void)sigaction(sig, &dfl, nullptr);
  // Delivered with its default action once this handler returns.
  (void)raise(sig);
}

// Holds every signal that can be held while a staging name is made,
// registered, moved or removed: none of them can then come between two of
// those steps.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

void install_handler(int sig) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0) return;
  // A signal the caller ignores (nohup) stays ignored.
  if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = remove_staged_and_die;
  sigfillset(&sa.sa_mask);
  (void)sigaction(sig, &sa, nullptr);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int s : kFatalSignals) install_handler(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install_handler(s);
}

// Registers |name| in the folder |dir| for removal on a signal; returns its
// slot, or -1.
int register_name(int dir, const std::string& name) {
  install_handlers();
  if (name.size() >= kNameMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = g_slots[i];
    if (slot.used != 0) continue;
    slot.dir = dir;
    memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.used = 1;
    return i;
  }
  return -1;
}

void release_name(int slot) {
  if (slot >= 0) g_slots[slot].used = 0;
}

// A staging name for |base| that no one can guess: 16 random bytes in hex,
// behind |base| when the whole fits a name.
std::string staging_name(const std::string& base) {
  unsigned char random[16];
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      fail(base, "", std::string("no random bytes: ") + strerror(errno));
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string name = ".zulctl-";
  for (unsigned char b : random) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return base.size() + name.size() < kNameMax ? base + name : name;
}

// Moves |from| to |to| in |dir| only while |to| is free.
int rename_noreplace(int dir, const std::string& from, const std::string& to) {
#if defined(__ANDROID__) && __ANDROID_API__ < 30
  return static_cast<int>(syscall(__NR_renameat2, dir, from.c_str(), dir,
                                  to.c_str(), RENAME_NOREPLACE));
#else
  return renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE);
#endif
}

// ---------------------------------------------------------------------------

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

void write_all(int fd, const unsigned char* p, size_t len,
               const std::string& path) {
  size_t done = 0;
  while (done < len) {
    const ssize_t w = write(fd, p + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      fail(path, "",
           std::string("cannot write: ") + strerror(w < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(w);
  }
}

// ASCII letters compared without their case.
bool equal_folding_ascii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool g_in_batch = false;
std::vector<std::string> g_published;

bool g_record_on_stdout = false;

}  // namespace

bool record_on_stdout() { return g_record_on_stdout; }
void reset_record_on_stdout() { g_record_on_stdout = false; }

std::unique_ptr<SecretBytes> hex_line(const unsigned char* p, size_t len) {
  static const char digits[] = "0123456789abcdef";
  auto out = std::make_unique<SecretBytes>(2 * len + 1);
  for (size_t i = 0; i < len; ++i) {
    out->push(static_cast<unsigned char>(digits[p[i] >> 4]));
    out->push(static_cast<unsigned char>(digits[p[i] & 15]));
  }
  out->push('\n');
  return out;
}

void write_stdout(const unsigned char* p, size_t len) {
  if (fwrite(p, 1, len, stdout) != len || fflush(stdout) != 0) {
    const int err = errno;
    // Reported here, once: what is left in the buffer is dropped.
    __fpurge(stdout);
    clearerr(stdout);
    fail("standard output", "", std::string("write error: ") + strerror(err));
  }
}

namespace {
int g_stdout_error = 0;  // errno of the first failed flush of stdout
}  // namespace

void flush_stdout() {
  if (fflush(stdout) != 0 && g_stdout_error == 0)
    g_stdout_error = errno != 0 ? errno : EIO;
}

bool close_stdout(std::string* error) {
  flush_stdout();
  const bool failed = ferror(stdout) != 0 || g_stdout_error != 0;
  if (fclose(stdout) != 0 && g_stdout_error == 0)
    g_stdout_error = errno != 0 ? errno : EIO;
  if (!failed && g_stdout_error == 0) return true;
  *error = strerror(g_stdout_error != 0 ? g_stdout_error : EIO);
  return false;
}

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is |fd|; opened for the other direction,
    // every read (or write) on it fails as on a closed one.
    const int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (held != fd && held >= 0) close(held);
  }
}

void keep_secrets_in_process() {
  // Not dumpable: no core file, and no process of the same user may attach
  // to this one or read its memory; a core limit of 0 besides, for a system
  // that writes cores of such processes to a file (fs.suid_dumpable 2).
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit none = {0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
}

void set_in_batch(bool batch) { g_in_batch = batch; }
bool in_batch() { return g_in_batch; }

std::string published_list() {
  std::string list;
  for (const std::string& p : g_published)
    list += (list.empty() ? "" : ", ") + p;
  return list;
}

Output::Output(const std::string& path, const Common& common, bool secret,
               bool replace)
    : path_(path),
      replace_(replace || common.force),
      quiet_(common.quiet),
      hex_(common.hex_output) {
  if (path == "-") {
    if (in_batch()) {
      fail("-", "",
           "'-' (standard input or output) is not taken inside a batch");
    }
    stdout_ = true;
    g_record_on_stdout = true;
    if (secret && !common.show_secret && isatty(STDOUT_FILENO) == 1) {
      fail("-", "",
           "standard output is a terminal; a secret is written there only with "
           "--show-secret");
    }
    return;
  }
  open_folder();
  open_staging();
}

Output::~Output() {
  if (fd_ >= 0) close(fd_);
  if (!named_.empty() && !published_) {
    SignalsHeld held;
    (void)unlinkat(dir_, named_.c_str(), 0);
    release_name(slot_);
  }
  if (dir_ >= 0) close(dir_);
}

void Output::open_folder() {
  const size_t slash = path_.rfind('/');
  folder_ = slash == std::string::npos ? "."
            : slash == 0               ? "/"
                                       : path_.substr(0, slash);
  base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // A folder that can be searched is enough: nothing is read from it.
  dir_ = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (dir_ < 0 || fstat(dir_, &st) != 0) {
    fail(path_, "",
         "cannot create a file in " + folder_ + ": " + strerror(errno));
  }
  dir_dev_ = st.st_dev;
  dir_ino_ = st.st_ino;
  if (base_.empty()) fail(path_, "", "names a folder, not a file");
  // What is at the name now: nothing, or a regular file that may be
  // replaced.
  if (fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail(path_, "", std::string("cannot write: ") + strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    fail(path_, "",
         "is a symbolic link; zulctl writes only regular files (give its "
         "target)");
  }
  if (!S_ISREG(st.st_mode)) {
    fail(path_, "",
         "is " + file_kind(st.st_mode) + "; zulctl writes only regular files");
  }
  if (!replace_) fail(path_, "", "exists; --force replaces it");
  existed_ = true;
  old_dev_ = st.st_dev;
  old_ino_ = st.st_ino;
}

void Output::open_staging() {
  fd_ = openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    fail(path_, "",
         "cannot create a file in " + folder_ + ": " + strerror(errno));
  }
  // No unnamed files here: a named one, registered for removal before any
  // signal can end the process with it in place.
  SignalsHeld held;
  for (int tries = 0;; ++tries) {
    const std::string name = staging_name(base_);
    fd_ = openat(dir_, name.c_str(),
                 O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      named_ = name;
      break;
    }
    if (errno != EEXIST || tries == 8) {
      fail(path_, "",
           "cannot create a file in " + folder_ + ": " + strerror(errno));
    }
  }
  slot_ = register_name(dir_, named_);
  if (slot_ < 0) fail(path_, "", "too many files staged at once");
}

bool Output::same_as(const Output& other) const {
  if (stdout_ || other.stdout_) return stdout_ && other.stdout_;
  if (existed_ && other.existed_ && old_dev_ == other.old_dev_ &&
      old_ino_ == other.old_ino_)
    return true;
  return dir_dev_ == other.dir_dev_ && dir_ino_ == other.dir_ino_ &&
         equal_folding_ascii(base_, other.base_);
}

void Output::require_apart_from(const Output& published) const {
  if (stdout_ || published.stdout_) return;
  struct stat here, there;
  if (fstatat(dir_, base_.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstat(published.fd_, &there) != 0)
    return;
  if (here.st_dev == there.st_dev && here.st_ino == there.st_ino) {
    fail(path_, "",
         "names the file " + printable(published.path_) +
             " just written (a file system that folds case); not written");
  }
}

void Output::stage(const void* record, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(record);
  std::unique_ptr<SecretBytes> text;
  if (hex_) {
    text = hex_line(bytes, size);
    bytes = text->data();
    size = text->size();
  }
  if (stdout_) {
    held_ = std::make_unique<SecretBytes>(size);
    memcpy(held_->data(), bytes, size);
    held_->resize(size);
    return;
  }
  if (fchmod(fd_, 0600) != 0)
    fail(path_, "", std::string("cannot write: ") + strerror(errno));
  write_all(fd_, bytes, size, path_);
  if (fsync(fd_) != 0)
    fail(path_, "", std::string("cannot write: ") + strerror(errno));
}

void Output::publish() {
  if (stdout_) {
    if (held_) write_stdout(held_->data(), held_->size());
    published_ = true;
    return;
  }
  // The report of what was written goes to standard output: a closed one
  // (held by a descriptor open for reading) cannot take it, and the
  // command fails before it publishes rather than after.
  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (!quiet_ && !record_on_stdout() &&
      (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)) {
    fail("standard output", "",
         "closed, so the report of what is written cannot go there; "
         "nothing written (--quiet writes no report)");
  }
  publish_file();
  published_ = true;
  g_published.push_back(printable(path_));
  const int dir = openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
}

void Output::publish_file() {
  if (!named_.empty()) {
    publish_named();
  } else {
    publish_unnamed();
  }
}

void Output::publish_named() {
  // Moved over the name (--force), or moved only while the name is free;
  // a file system without that move gets a hard link (which refuses an
  // existing name) and the staging name removed, and one without hard
  // links the plain move when the name is still free.
  SignalsHeld held;
  const char* from = named_.c_str();
  const char* to = base_.c_str();
  int r = 0;
  int err = 0;
  if (replace_) {
    r = renameat(dir_, from, dir_, to);
    err = errno;
  } else {
    r = rename_noreplace(dir_, named_, base_);
    err = errno;
    if (r != 0 && (err == EINVAL || err == ENOSYS)) {
      r = linkat(dir_, from, dir_, to, 0);
      err = errno;
      struct stat st;
      if (r == 0) {
        (void)unlinkat(dir_, from, 0);
      } else if ((err == EPERM || err == EOPNOTSUPP) &&
                 fstatat(dir_, to, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                 errno == ENOENT) {
        r = renameat(dir_, from, dir_, to);
        err = errno;
      }
    }
  }
  if (r != 0) {
    // The staging file goes with this Output.
    fail(path_, "",
         err == EEXIST ? std::string("exists; --force replaces it")
                       : std::string("cannot write: ") + strerror(err));
  }
  named_.clear();
  release_name(slot_);
  slot_ = -1;
}

void Output::publish_unnamed() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // Linked under the name while it is free: no other name ever holds it.
  if (linkat(AT_FDCWD, self.c_str(), dir_, base_.c_str(), AT_SYMLINK_FOLLOW) ==
      0)
    return;
  const int err = errno;
  if (err == EEXIST && replace_) {
    replace_unnamed(self);
    return;
  }
  fail(path_, "",
       err == EEXIST ? std::string("exists; --force replaces it")
                     : std::string("cannot write: ") + strerror(err));
}

void Output::replace_unnamed(const std::string& self) {
  // No call replaces a name with a file that has none: the file is linked
  // under a name no one can guess and moved over the old one. Every signal
  // that can be held waits until both are done; only SIGKILL (or a crash)
  // between the two leaves the staging name.
  SignalsHeld held;
  std::string name;
  for (int tries = 0;; ++tries) {
    name = staging_name(base_);
    if (linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) ==
        0)
      break;
    if (errno != EEXIST || tries == 8)
      fail(path_, "", std::string("cannot write: ") + strerror(errno));
  }
  if (renameat(dir_, name.c_str(), dir_, base_.c_str()) != 0) {
    const int err = errno;
    (void)unlinkat(dir_, name.c_str(), 0);
    fail(path_, "", std::string("cannot write: ") + strerror(err));
  }
}

}  // namespace zulctl
