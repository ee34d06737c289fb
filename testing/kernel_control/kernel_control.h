// SPDX-License-Identifier: Apache-2.0
// What the kernel module's control device offers beyond the emulated
// driver's control interface (emulator/emulator.h, which
// kernel_control.cc implements for the module as well): failures of the
// nth request of chosen kinds, personas with keys a test provides, a
// failed registration of the device, and the bound of the request log.
// The control device is the test module's (dek_req_test, loaded on top of
// dek_req), and the bytes of logged requests are there only when it was
// loaded with log_records=1.

#ifndef ZUL_TESTING_KERNEL_CONTROL_H_
#define ZUL_TESTING_KERNEL_CONTROL_H_

#include <stddef.h>
#include <stdint.h>

#include "zul_crypto.h"

namespace zul_kmod {

// Request kinds, as a mask: the test module's DEK_KIND_* (dek_req_test.h,
// which kernel_control.cc compares them with; the header itself stays out
// of the tests, whose names its macros would take).
inline constexpr uint32_t kGetKek = 1u << 0;
inline constexpr uint32_t kEncrypt = 1u << 1;
inline constexpr uint32_t kDecrypt = 1u << 2;
inline constexpr uint32_t kIsKekAvail = 1u << 3;
inline constexpr uint32_t kOther = 1u << 4;  // any other request code
inline constexpr uint32_t kAnyKind = 0x1Fu;

// Counts the requests of |kinds| from now on; the |nth| of them (1: the
// next) fails with errno |err| (1 to 511; the kernel keeps 512 up for
// itself). Replaces a pending failure of the same sort, as fail_next_errno
// does (which is fail_nth(kAnyKind, 1, err)). Returns false when the module
// refuses the values.
bool fail_nth(uint32_t kinds, uint32_t nth, int err);

// The same as an injected answer that fails with |err| (what
// answer_next(-1, err, {}) arms). False when the module refuses it.
bool answer_nth_failure(uint32_t kinds, uint32_t nth, int err);

// The next registration of /dev/dek_req (set_device_present(true) or a
// reset that brings the device back) fails with errno |err| (1 to 511;
// 0 cancels). False when the module refuses the value.
bool fail_next_registration(int err);

// Resets the module as zul_control::reset() does, but returns the errno of a
// failed reset (0 on success) instead of ending the process.
int try_reset();

// Creates |userid| with the symmetric key |sym| (32 bytes) and the KEK
// records |keks| (types 13 to 16, in order) instead of keys of the
// module's making. False when it exists or the module refuses the records.
bool provision_persona(int userid, const unsigned char* sym,
                       const _kek keks[4]);

// Most requests the module's log keeps: requests() returns the latest
// ones of at most this many; request_count() counts them all.
size_t log_capacity();

// Issues the log-information request with |record| (16 bytes: total
// requests, retained, capacity) as its argument, wherever it lies: 0 or the
// errno. For tests of an answer whose copy back faults.
int log_info_into(void* record);

// ---------------------------------------------------------------------------
// The provisioning device /dev/dek_persona of dek_req itself (no test
// module needed): how the system installs a persona's keys.

// A persona's keys: the symmetric key and the KEKs of types 13 to 16.
struct PersonaKeys {
  unsigned char sym[32];
  _kek keks[4];
};

// DEK_PERSONA_ADD, _LOCK, _UNLOCK and _REMOVE: 0 or the errno (that of
// opening the device when it does not open). Each opens the device for
// its request. Keep errno.
int persona_add(int userid, const PersonaKeys& keys);
int persona_lock(int userid);
int persona_unlock(int userid, const PersonaKeys& keys);
int persona_remove(int userid);

}  // namespace zul_kmod

#endif  // ZUL_TESTING_KERNEL_CONTROL_H_
