// SPDX-License-Identifier: Apache-2.0
// dh_decryptEDEK on stored wrapped records and on caller-supplied private
// KEK records.
//
// Input: mode byte, fill byte for the output record, then by mode
//   0  a 408-byte wrapped record, unwrapped with the fixed private KEK;
//   1  a 524-byte private KEK record, unwrapping a fixed valid record;
//   2  DEK length and bytes and a list of byte mutations: the DEK is wrapped
//      by the library under the fixed public KEK, mutated and unwrapped.
//
// Properties: the wrapped record and the KEK are never written; a record of
// another type or with len outside 1..400 is refused and leaves the DEK
// record untouched, any len in range reads the dh_payload from buf bytes
// 0-311; a failed decryption leaves type 0 and len -1 (or the record
// untouched when the call stops earlier); a success gives type 0 and the
// bytes that an independent decryption under the agreed session key gives,
// and is impossible when no session key can be agreed (a public value
// outside 2..p-2, an empty exponent); bytes of the DEK record behind the
// ciphertext length are never written; a record whose mutations all fall on
// bytes that readers ignore (len within range, buf behind the payload, efek
// and dpub behind their lengths) unwraps to the wrapped DEK.
//
// Read and checked by support/wrap_fuzz.cc, with what differs between the
// schemes in its scheme descriptions.

#include "support/wrap_fuzz.h"

ZUL_FUZZ_UNWRAP_TARGET(zul_fuzz::kDhScheme)
