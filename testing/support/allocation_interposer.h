// SPDX-License-Identifier: Apache-2.0
// Allocation interposer for the reliability tests.
//
// Every allocation the library code makes can be counted, made to fail and,
// when it is released, scanned for secret bytes:
// - libcrypto's allocations: through CRYPTO_set_mem_functions under OpenSSL
//   (accepted only before libcrypto's first allocation, so installed while
//   the program starts), through the OPENSSL_memory_* functions BoringSSL
//   calls when the program defines them (counted and failed, not scanned:
//   BoringSSL's own OPENSSL_free cleanses every block, so the hook does);
// - the library's own malloc/calloc/realloc/free, which the test executables
//   route here with the linker's --wrap (see allocation_interposer.cmake);
// - global operator new (replaced in the test executable).
//
// Counting, failing and scanning happen only on the thread that armed a
// window, and never inside the calls that leave the library: the driver
// (ioctl/open/close go to the emulated driver) and the log
// (__android_log_*), which run paused.

#ifndef ZUL_TESTING_SUPPORT_ALLOCATION_INTERPOSER_H_
#define ZUL_TESTING_SUPPORT_ALLOCATION_INTERPOSER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zul_alloc {

// True when libcrypto's allocations are counted and can be made to fail.
bool libcrypto_failable();
// True when, in addition, libcrypto's released blocks are scanned for
// secrets (OpenSSL).
bool libcrypto_hooked();

// A block that was allocated inside a window and is still live at its end.
struct Block {
  size_t size;
  std::string origin;  // "libcrypto <file>:<line>", "malloc" or "new"
};

// What one window saw.
struct Tally {
  long allocations = 0;     // allocation attempts counted
  bool failed = false;      // the chosen allocation was made to fail
  std::vector<Block> live;  // allocated in the window and not released
};

// Opens a window on the calling thread: from now on allocations are
// counted, and the |fail_at|-th one (1-based; 0: none) returns null.
void arm(long fail_at);
// Like arm(), but the |fail_at|-th allocation and every later one fail.
void arm_failing_from(long fail_at);
// Closes the window and reports it.
Tally disarm();

// Suspends counting, failing and scanning on this thread while it lives.
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
};

// Secret scanning. While scanning is on (on the calling thread, outside
// pauses), every block released through the interposer is searched for
// the registered secrets before it is released.
struct Finding {
  std::string secret;  // name given to add_secret, and the form found
  std::string where;   // what held it: block origin and size, or "stack"
  size_t offset;       // offset of the fragment within that memory
};

// Registers |bytes| under |name|. Any 8-byte fragment of the bytes, of
// their reversal (a little-endian big-number limb array) or of their
// 4- and 8-byte word swaps (digest and cipher state words) counts as a
// copy; fragments of low entropy are ignored.
void add_secret(const std::string& name, const std::vector<uint8_t>& bytes);
void clear_secrets();
void set_scanning(bool on);
// Searches |len| bytes at |p| and records every secret found in it.
void scan(const void* p, size_t len, const std::string& where);
// Returns and forgets the findings so far.
std::vector<Finding> take_findings();

}  // namespace zul_alloc

#endif  // ZUL_TESTING_SUPPORT_ALLOCATION_INTERPOSER_H_
