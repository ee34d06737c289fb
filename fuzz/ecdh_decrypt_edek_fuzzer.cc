// SPDX-License-Identifier: Apache-2.0
// ecdh_decryptEDEK on stored wrapped records and on caller-supplied private
// KEK records.
//
// Input: mode byte, fill byte for the output record, then by mode
//   0  a 408-byte wrapped record, unwrapped with the fixed private KEK;
//   1  a 524-byte private KEK record, unwrapping a fixed valid record;
//   2  DEK length and bytes and a list of byte mutations: the DEK is wrapped
//      by the library under the fixed public KEK, mutated and unwrapped.
//
// Properties: the wrapped record and the KEK are never written; a refused
// record leaves the DEK record untouched; a failed decryption leaves type 0
// and len -1 (or the record untouched when the call stops earlier); a
// success gives type 0 and the bytes that an independent decryption under
// the agreed session key gives, and is impossible when no session key can
// be agreed; bytes of the DEK record behind the ciphertext length are never
// written; a record whose mutations all fall on bytes that readers ignore
// unwraps to the wrapped DEK.
//
// Read and checked by support/wrap_fuzz.cc, with what differs between the
// schemes in its scheme descriptions.

#include "support/wrap_fuzz.h"

ZUL_FUZZ_UNWRAP_TARGET(zul_fuzz::kEcdhScheme)
