// SPDX-License-Identifier: Apache-2.0
//
// Staged output files and standard output. A file is staged without a name
// (O_TMPFILE) and linked under its path once complete; where the file
// system has no such files, it is staged under a temporary name that the
// handlers of SIGINT, SIGTERM and SIGHUP remove.

#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zulctl {
namespace {

// ---------------------------------------------------------------------------
// Named staging files, removed when a signal ends the process.

constexpr int kSlots = 4;
constexpr size_t kNameMax = 4096;
char g_names[kSlots][kNameMax];
volatile sig_atomic_t g_used[kSlots];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_staged_and_die(int sig) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] != 0) unlink(g_names[i]);
  }
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
}

// Blocks the signals above while a name is created and registered.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = remove_staged_and_die;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaction(s, &sa, nullptr);
}

// Registers |name| for removal on a signal; returns its slot, or -1.
int register_name(const std::string& name) {
  install_handlers();
  if (name.size() >= kNameMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] != 0) continue;
    memcpy(g_names[i], name.c_str(), name.size() + 1);
    g_used[i] = 1;
    return i;
  }
  return -1;
}

void release_name(int slot) {
  if (slot >= 0) g_used[slot] = 0;
}

// ---------------------------------------------------------------------------

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Refuses an existing |path| that is not a regular file, or any existing
// one unless |replace|.
void check_target(const std::string& path, bool replace) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail(path, "", std::string("cannot write: ") + strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    fail(path, "",
         "is a symbolic link; zulctl writes only regular files (give its "
         "target)");
  }
  if (!S_ISREG(st.st_mode)) {
    fail(path, "",
         "is " + file_kind(st.st_mode) + "; zulctl writes only regular files");
  }
  if (!replace) fail(path, "", "exists; --force replaces it");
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

void sync_folder(const std::string& path) {
  const int fd =
      open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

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

Output::Output(const std::string& path, const Common& common, bool secret,
               bool replace)
    : path_(path), replace_(replace || common.force), hex_(common.hex_output) {
  if (path == "-") {
    stdout_ = true;
    g_record_on_stdout = true;
    if (secret && !common.show_secret && isatty(STDOUT_FILENO) == 1) {
      fail("-", "",
           "standard output is a terminal; a secret is written there only with "
           "--show-secret");
    }
    return;
  }
  check_target(path_, replace_);
  open_staging();
}

Output::~Output() {
  if (fd_ >= 0) close(fd_);
  if (!named_.empty() && !published_) unlink(named_.c_str());
  release_name(slot_);
}

void Output::open_staging() {
  const std::string dir = folder_of(path_);
  fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    fail(path_, "", "cannot create a file in " + dir + ": " + strerror(errno));
  }
  // No unnamed files here: a named one, registered before it exists.
  SignalsHeld held;
  std::string name = path_ + ".XXXXXX";
  fd_ = mkostemp(&name[0], O_CLOEXEC);
  if (fd_ < 0)
    fail(path_, "", "cannot create a file in " + dir + ": " + strerror(errno));
  named_ = name;
  slot_ = register_name(named_);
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
  } else {
    publish_file();
    sync_folder(path_);
  }
  published_ = true;
}

void Output::publish_file() {
  if (!named_.empty()) {
    publish_named();
  } else {
    publish_unnamed();
  }
}

void Output::publish_named() {
  // Moved over the path, or linked when the path must not be replaced
  // (link refuses an existing one); a file system without hard links gets
  // the move when the path is still free.
  int r = replace_ ? rename(named_.c_str(), path_.c_str())
                   : link(named_.c_str(), path_.c_str());
  struct stat st;
  if (r != 0 && !replace_ && (errno == EPERM || errno == EOPNOTSUPP) &&
      lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    r = rename(named_.c_str(), path_.c_str());
    if (r == 0) named_.clear();
  }
  if (r != 0) {
    fail(path_, "",
         errno == EEXIST ? std::string("exists; --force replaces it")
                         : std::string("cannot write: ") + strerror(errno));
  }
  if (!named_.empty() && !replace_) unlink(named_.c_str());
  named_.clear();
}

void Output::publish_unnamed() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (!replace_) {
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
      fail(path_, "",
           errno == EEXIST ? std::string("exists; --force replaces it")
                           : std::string("cannot write: ") + strerror(errno));
    }
    return;
  }
  // Replacing: the complete file is linked under a fresh name beside the
  // path and moved over it.
  SignalsHeld held;
  std::string name;
  for (unsigned n = 0;; ++n) {
    name =
        path_ + ".zulctl-" + std::to_string(getpid()) + "-" + std::to_string(n);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
               AT_SYMLINK_FOLLOW) == 0)
      break;
    if (errno != EEXIST || n > 100)
      fail(path_, "", std::string("cannot write: ") + strerror(errno));
  }
  const int slot = register_name(name);
  const int r = rename(name.c_str(), path_.c_str());
  const int err = errno;
  if (r != 0) unlink(name.c_str());
  release_name(slot);
  if (r != 0) fail(path_, "", std::string("cannot write: ") + strerror(err));
}

}  // namespace zulctl
