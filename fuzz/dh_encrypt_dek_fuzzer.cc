// SPDX-License-Identifier: Apache-2.0
// dh_encryptDEK on caller-supplied DEK and public KEK records.
//
// Input: mode byte, fill byte for the wrapped record, then by mode
//   0  a 408-byte DEK record, wrapped under the fixed public KEK;
//   1  DEK length and bytes, and a 524-byte public KEK record;
//   2  DEK length and bytes, wrapped under the fixed public KEK.
//
// Properties: the DEK and KEK records are never written; a failure leaves
// the wrapped record untouched; a DEK that is not type 0 with len 1..400 is
// refused, and so is any DEK too long for a payload (48 and more); a
// success is a type-5 record of len 312 with efek_len 16 * (n / 16 + 1), a
// dpub_len of at most 256 holding a public value in 2..p-2, zero bytes
// behind both lengths and the record's bytes behind the payload kept; it
// needs a KEK in 2..p-2; under the fixed KEK the wrap always succeeds and
// an independent unwrap gives back the DEK.
//
// Read and checked by support/wrap_fuzz.cc, with what differs between the
// schemes in its scheme descriptions.

#include "support/wrap_fuzz.h"

ZUL_FUZZ_WRAP_TARGET(zul_fuzz::kDhScheme)
