// SPDX-License-Identifier: Apache-2.0
#include "support/allocation_interposer.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <mutex>
#include <new>

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/crypto.h>

// The real functions behind the linker's --wrap.
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t size);
void __real_free(void* p);
int __real_ioctl(int fd, unsigned long request, void* arg);
int __real_open(const char* path, int flags, mode_t mode);
int __real_open64(const char* path, int flags, mode_t mode);
int __real_close(int fd);
int __real___android_log_vprint(int prio, const char* tag, const char* fmt,
                                va_list ap);
}

namespace zul_alloc {
namespace {

constexpr unsigned char kFill = 0xA5;  // fresh blocks, never a secret

// Per-thread window state. Plain data, so the executable's static TLS holds
// it without any allocation.
struct ThreadState {
  bool armed;
  bool failed;
  bool scanning;
  int paused;
  bool fail_rest;  // every allocation after the |fail_at|-th fails too
  long count;
  long fail_at;
};
thread_local ThreadState t_state;

bool counting() { return t_state.armed && t_state.paused == 0; }
bool scanning_active() { return t_state.scanning && t_state.paused == 0; }

// Counts one allocation attempt; true when it is the one to fail.
bool take_failure() {
  if (!counting()) return false;
  ++t_state.count;
  const bool fail = t_state.fail_at > 0 &&
                    (t_state.count == t_state.fail_at ||
                     (t_state.fail_rest && t_state.count > t_state.fail_at));
  if (!fail) return false;
  t_state.failed = true;
  return true;
}

// ---------------------------------------------------------------------------
// Blocks allocated inside a window, by address (open addressing; the table
// is emptied when the window closes).
struct LiveEntry {
  const void* p;  // null: free slot; kTombstone: deleted
  size_t size;
  const char* file;  // libcrypto call site, or null
  int line;
  const char* kind;
};
constexpr size_t kLiveSlots = 1u << 16;
LiveEntry g_live[kLiveSlots];
size_t g_live_used = 0;             // slots not free (entries and tombstones)
std::recursive_mutex g_live_mutex;  // disarm() allocates while holding it
const void* const kTombstone = &g_live_used;

size_t slot_of(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >>
         (64 - 16);
}

void live_insert(const void* p, size_t size, const char* file, int line,
                 const char* kind) {
  std::lock_guard<std::recursive_mutex> lock(g_live_mutex);
  if (g_live_used >= kLiveSlots / 2) return;  // window too large to track
  for (size_t i = slot_of(p);; i = (i + 1) % kLiveSlots) {
    if (g_live[i].p == nullptr || g_live[i].p == kTombstone) {
      if (g_live[i].p == nullptr) ++g_live_used;
      g_live[i] = LiveEntry{p, size, file, line, kind};
      return;
    }
  }
}

void live_erase(const void* p) {
  std::lock_guard<std::recursive_mutex> lock(g_live_mutex);
  if (g_live_used == 0) return;
  for (size_t i = slot_of(p); g_live[i].p != nullptr;
       i = (i + 1) % kLiveSlots) {
    if (g_live[i].p == p) {
      g_live[i].p = kTombstone;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Secret fragments: every 8-byte window of every registered form.
struct Needle {
  uint64_t value;
  uint32_t secret;  // index into g_secret_names
  uint32_t form;    // index into kForms
  uint32_t offset;  // of the window within the form
  bool used;
};
constexpr size_t kNeedleSlots = 1u << 16;
Needle g_needles[kNeedleSlots];
uint64_t g_prefilter[kNeedleSlots / 64 * 16];  // 2^20 bits
std::vector<std::string>* g_secret_names = nullptr;
std::vector<Finding>* g_findings = nullptr;
std::mutex g_scan_mutex;
bool g_have_needles = false;
const char* const kForms[] = {"as stored", "reversed", "32-bit words swapped",
                              "64-bit words swapped"};

size_t needle_slot(uint64_t v) { return (v * 0xD6E8FEB86659FD93ull) >> 48; }
size_t prefilter_bit(uint64_t v) {
  return (v * 0x9E3779B97F4A7C15ull) >> (64 - 20);
}

bool low_entropy(const uint8_t* w) {
  int distinct = 0;
  for (int i = 0; i < 8; ++i) {
    bool seen = false;
    for (int j = 0; j < i; ++j) seen = seen || w[j] == w[i];
    if (!seen) ++distinct;
  }
  return distinct < 4;
}

void add_needle(uint64_t v, uint32_t secret, uint32_t form, uint32_t offset) {
  for (size_t i = needle_slot(v);; i = (i + 1) % kNeedleSlots) {
    if (!g_needles[i].used) {
      g_needles[i] = Needle{v, secret, form, offset, true};
      break;
    }
    if (g_needles[i].value == v) return;
  }
  const size_t bit = prefilter_bit(v);
  g_prefilter[bit / 64] |= 1ull << (bit % 64);
}

std::vector<uint8_t> form_of(const std::vector<uint8_t>& b, int form) {
  std::vector<uint8_t> out(b);
  const size_t n = b.size();
  switch (form) {
    case 1:
      for (size_t i = 0; i < n; ++i) out[i] = b[n - 1 - i];
      break;
    case 2:
    case 3: {
      const size_t w = form == 2 ? 4 : 8;
      for (size_t i = 0; i + w <= n; i += w)
        for (size_t j = 0; j < w; ++j) out[i + j] = b[i + w - 1 - j];
      break;
    }
    default:
      break;
  }
  return out;
}

void record(const Needle& n, const std::string& where, size_t offset) {
  Pause pause;
  std::lock_guard<std::mutex> lock(g_scan_mutex);
  if (g_findings == nullptr) g_findings = new std::vector<Finding>();
  if (g_findings->size() >= 64) return;
  std::string what = (*g_secret_names)[n.secret] + " (" + kForms[n.form] +
                     ", bytes " + std::to_string(n.offset) + "..)";
  g_findings->push_back(Finding{what, where, offset});
}

// Scans without allocating unless something is found; |describe| builds
// the location text then.
template <typename Describe>
void scan_with(const void* p, size_t len, Describe describe) {
  if (!g_have_needles || len < 8) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  size_t last_hit = SIZE_MAX;
  for (size_t i = 0; i + 8 <= len; ++i) {
    uint64_t v;
    memcpy(&v, b + i, 8);
    const size_t bit = prefilter_bit(v);
    if ((g_prefilter[bit / 64] & (1ull << (bit % 64))) == 0) continue;
    for (size_t s = needle_slot(v); g_needles[s].used;
         s = (s + 1) % kNeedleSlots) {
      if (g_needles[s].value != v) continue;
      // One finding per run of overlapping windows.
      if (last_hit == SIZE_MAX || i >= last_hit + 8) {
        Pause pause;
        record(g_needles[s], describe(), i);
        last_hit = i;
      }
      break;
    }
  }
}

std::string site(const char* file, int line) {
  return std::string(file ? file : "?") + ":" + std::to_string(line);
}

// ---------------------------------------------------------------------------
// libcrypto's allocator. Each block carries a header with its size and call
// site, so a release can be scanned over exactly the bytes handed out.
struct Header {
  size_t size;
  const char* file;
  int line;
  int in_window;
};
constexpr size_t kHeader = 32;
static_assert(sizeof(Header) <= kHeader, "header fits");

Header* header_of(void* p) {
  return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader);
}

void* crypto_malloc(size_t size, const char* file, int line) {
  if (take_failure()) return nullptr;
  char* base = static_cast<char*>(__real_malloc(kHeader + size));
  if (base == nullptr) return nullptr;
  Header* h = reinterpret_cast<Header*>(base);
  *h = Header{size, file, line, counting() ? 1 : 0};
  memset(base + kHeader, kFill, size);
  if (counting()) live_insert(base + kHeader, size, file, line, "libcrypto");
  return base + kHeader;
}

// |scanned|: search the block for secrets before it is released; otherwise
// it is cleansed, as BoringSSL's own allocator does.
void crypto_free(void* p, const char* file, int line, bool scanned) {
  if (p == nullptr) return;
  Header* h = header_of(p);
  if (!scanned) {
    OPENSSL_cleanse(p, h->size);
  } else if (scanning_active()) {
    scan_with(p, h->size, [&] {
      return "libcrypto block of " + std::to_string(h->size) +
             " bytes allocated at " + site(h->file, h->line) +
             ", released at " + site(file, line);
    });
  }
  live_erase(p);
  __real_free(h);
}

#if !defined(OPENSSL_IS_BORINGSSL)
void* ossl_malloc(size_t size, const char* file, int line) {
  return size == 0 ? nullptr : crypto_malloc(size, file, line);
}

void ossl_free(void* p, const char* file, int line) {
  crypto_free(p, file, line, true);
}

void* ossl_realloc(void* p, size_t size, const char* file, int line) {
  if (p == nullptr) return ossl_malloc(size, file, line);
  if (size == 0) {
    ossl_free(p, file, line);
    return nullptr;
  }
  void* fresh = ossl_malloc(size, file, line);
  if (fresh == nullptr) return nullptr;
  const size_t old = header_of(p)->size;
  memcpy(fresh, p, old < size ? old : size);
  ossl_free(p, file, line);
  return fresh;
}

bool g_libcrypto_hooked = false;

// OpenSSL takes the functions only before its first allocation.
__attribute__((constructor(101))) void install_libcrypto_hooks() {
  g_libcrypto_hooked =
      CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free) == 1;
}
constexpr bool kLibcryptoScanned = true;
#else
// BoringSSL calls the OPENSSL_memory_* functions below whenever the program
// defines them, from its 2019 revisions on; older ones (those of API 28
// devices among them) call the C library directly. Which one is loaded is
// seen once, at start: whether a block of its own goes through the hook.
bool g_hook_called = false;
bool g_libcrypto_hooked = false;

__attribute__((constructor(101))) void probe_libcrypto_hooks() {
  OPENSSL_free(OPENSSL_malloc(1));
  g_libcrypto_hooked = g_hook_called;
}
constexpr bool kLibcryptoScanned = false;
#endif

void* counted_new(size_t size) {
  if (take_failure()) return nullptr;
  void* p = __real_malloc(size ? size : 1);
  if (p != nullptr && counting()) live_insert(p, size, nullptr, 0, "new");
  return p;
}

void counted_delete(void* p) {
  if (p == nullptr) return;
  live_erase(p);
  __real_free(p);
}

}  // namespace

bool libcrypto_failable() { return g_libcrypto_hooked; }
bool libcrypto_hooked() { return g_libcrypto_hooked && kLibcryptoScanned; }

namespace {
void open_window(long fail_at, bool fail_rest) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_live_mutex);
    memset(g_live, 0, sizeof(g_live));
    g_live_used = 0;
  }
  t_state.count = 0;
  t_state.fail_at = fail_at;
  t_state.fail_rest = fail_rest;
  t_state.failed = false;
  t_state.armed = true;
}
}  // namespace

void arm(long fail_at) { open_window(fail_at, false); }
void arm_failing_from(long fail_at) { open_window(fail_at, true); }

Tally disarm() {
  t_state.armed = false;
  Pause pause;
  Tally tally;
  tally.allocations = t_state.count;
  tally.failed = t_state.failed;
  std::lock_guard<std::recursive_mutex> lock(g_live_mutex);
  for (const LiveEntry& e : g_live) {
    if (e.p == nullptr || e.p == kTombstone) continue;
    std::string origin = e.kind;
    if (e.file != nullptr) origin += " " + site(e.file, e.line);
    tally.live.push_back(Block{e.size, origin});
  }
  memset(g_live, 0, sizeof(g_live));
  g_live_used = 0;
  return tally;
}

Pause::Pause() { ++t_state.paused; }
Pause::~Pause() { --t_state.paused; }

void add_secret(const std::string& name, const std::vector<uint8_t>& bytes) {
  Pause pause;
  std::lock_guard<std::mutex> lock(g_scan_mutex);
  if (g_secret_names == nullptr)
    g_secret_names = new std::vector<std::string>();
  const uint32_t index = static_cast<uint32_t>(g_secret_names->size());
  g_secret_names->push_back(name);
  for (uint32_t form = 0; form < 4; ++form) {
    const std::vector<uint8_t> f = form_of(bytes, static_cast<int>(form));
    for (size_t i = 0; i + 8 <= f.size(); ++i) {
      if (low_entropy(f.data() + i)) continue;
      uint64_t v;
      memcpy(&v, f.data() + i, 8);
      add_needle(v, index, form, static_cast<uint32_t>(i));
    }
  }
  g_have_needles = true;
}

void clear_secrets() {
  Pause pause;
  std::lock_guard<std::mutex> lock(g_scan_mutex);
  memset(g_needles, 0, sizeof(g_needles));
  memset(g_prefilter, 0, sizeof(g_prefilter));
  if (g_secret_names != nullptr) g_secret_names->clear();
  g_have_needles = false;
}

void set_scanning(bool on) { t_state.scanning = on; }

void scan(const void* p, size_t len, const std::string& where) {
  scan_with(p, len, [&] { return where; });
}

std::vector<Finding> take_findings() {
  Pause pause;
  std::lock_guard<std::mutex> lock(g_scan_mutex);
  std::vector<Finding> out;
  if (g_findings != nullptr) out.swap(*g_findings);
  return out;
}

}  // namespace zul_alloc

#if defined(OPENSSL_IS_BORINGSSL)
extern "C" {
void* OPENSSL_memory_alloc(size_t size) {
  zul_alloc::g_hook_called = true;
  return zul_alloc::crypto_malloc(size, nullptr, 0);
}
void OPENSSL_memory_free(void* p) {
  zul_alloc::crypto_free(p, nullptr, 0, false);
}
size_t OPENSSL_memory_get_size(void* p) {
  return zul_alloc::header_of(p)->size;
}
}
#endif

// ---------------------------------------------------------------------------
// The library's own allocator calls, redirected here by --wrap. Fresh bytes
// are filled so that a scan at release sees only what was written since.
using zul_alloc::Pause;

extern "C" {

void* __wrap_malloc(size_t size) {
  using namespace zul_alloc;
  if (take_failure()) return nullptr;
  void* p = __real_malloc(size);
  if (p == nullptr) return nullptr;
  memset(p, kFill, malloc_usable_size(p));
  if (counting()) live_insert(p, size, nullptr, 0, "malloc");
  return p;
}

void* __wrap_calloc(size_t n, size_t size) {
  using namespace zul_alloc;
  if (take_failure()) return nullptr;
  void* p = __real_calloc(n, size);
  if (p != nullptr && counting())
    live_insert(p, n * size, nullptr, 0, "calloc");
  return p;
}

void __wrap_free(void* p) {
  using namespace zul_alloc;
  if (p == nullptr) return;
  if (scanning_active()) {
    const size_t size = malloc_usable_size(p);
    void* caller = __builtin_return_address(0);
    scan_with(p, size, [&] {
      char text[96];
      if (snprintf(text, sizeof(text),
                   "malloc block of %zu bytes released by %p", size,
                   caller) < 0) {
        return std::string("malloc block released");
      }
      return std::string(text);
    });
  }
  live_erase(p);
  __real_free(p);
}

void* __wrap_realloc(void* p, size_t size) {
  using namespace zul_alloc;
  if (p == nullptr) return __wrap_malloc(size);
  if (size == 0) {
    __wrap_free(p);
    return nullptr;
  }
  void* fresh = __wrap_malloc(size);
  if (fresh == nullptr) return nullptr;
  const size_t old = malloc_usable_size(p);
  memcpy(fresh, p, old < size ? old : size);
  __wrap_free(p);
  return fresh;
}

// The driver runs in the kernel: the copies its emulation leaves in its
// own frames, below the library's, are not the library's residue.
static __attribute__((noinline)) void clear_driver_frames() {
  unsigned char frames[16 * 1024];
  OPENSSL_cleanse(frames, sizeof(frames));
  __asm__ volatile("" : : "r"(frames) : "memory");
}

// Calls that leave the library run paused: what the emulated driver and the
// log capture allocate is not the library's.
int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int result;
  {
    Pause pause;
    result = __real_ioctl(fd, request, arg);
  }
  const int err = errno;
  clear_driver_frames();
  errno = err;
  return result;
}

static mode_t open_mode(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
}

// open and open64, alike but for the name: one macro defines both, each
// reading its own variable arguments.
#define ZUL_ALLOC_WRAP_OPEN(name)                       \
  int __wrap_##name(const char* path, int flags, ...) { \
    va_list ap;                                         \
    va_start(ap, flags);                                \
    const mode_t mode = open_mode(flags, ap);           \
    va_end(ap);                                         \
    Pause pause;                                        \
    return __real_##name(path, flags, mode);            \
  }

ZUL_ALLOC_WRAP_OPEN(open)
ZUL_ALLOC_WRAP_OPEN(open64)

int __wrap_close(int fd) {
  Pause pause;
  return __real_close(fd);
}

int __wrap___android_log_vprint(int prio, const char* tag, const char* fmt,
                                va_list ap) {
  Pause pause;
  return __real___android_log_vprint(prio, tag, fmt, ap);
}

}  // extern "C"

// Global operator new, counted like malloc. Library code is built without
// exceptions, so a failing throwing new there ends the process: the sweep
// reports that as a crash.
void* operator new(size_t size) {
  void* p = zul_alloc::counted_new(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return zul_alloc::counted_new(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return zul_alloc::counted_new(size);
}
void operator delete(void* p) noexcept { zul_alloc::counted_delete(p); }
void operator delete[](void* p) noexcept { zul_alloc::counted_delete(p); }
void operator delete(void* p, size_t) noexcept { zul_alloc::counted_delete(p); }
void operator delete[](void* p, size_t) noexcept {
  zul_alloc::counted_delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  zul_alloc::counted_delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  zul_alloc::counted_delete(p);
}
