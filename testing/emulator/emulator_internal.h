// SPDX-License-Identifier: Apache-2.0
// What the libc entry points of the emulated driver (interpose.cc) and its
// state (emulator.cc) need from each other.

#ifndef ZUL_TESTING_EMULATOR_INTERNAL_H_
#define ZUL_TESTING_EMULATOR_INTERNAL_H_

#include <string>

namespace zul_emulator {
namespace internal {

// Whether "/dev/dek_req" can be opened now.
bool device_present();

// Serves one ioctl on a device descriptor: records it, applies a pending
// injection, answers it. Returns 0, or the failure result with errno set.
int device_ioctl(unsigned long code, void* arg);

// Copies the key-dump file content into |content|; false when the file is
// absent (|content| then empty).
bool key_dump_content(std::string* content);

// Called with the descriptor of the key-dump file while it is open, before
// the opener gets it: runs the hook set by on_key_dump_open, if any.
void key_dump_opened(int fd);

// Number of device descriptors open now (kept by interpose.cc).
int device_descriptor_count();

}  // namespace internal
}  // namespace zul_emulator

#endif  // ZUL_TESTING_EMULATOR_INTERNAL_H_
