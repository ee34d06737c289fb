// SPDX-License-Identifier: Apache-2.0
// The library's operations as the reliability tests drive them, each
// described once: how its inputs are made, the call, what a success and a
// failure must leave, and the secrets it handles. The allocation sweep
// (support/allocation_failures.h) runs an operation with allocations
// refused; the residue scan (tests/secret_residue_test.cc) watches its call
// for secrets left behind.
//
// An operation is made fresh for each watched call, under the fixed random
// stream kSetupSeed; a sweep makes it once. This header is the interface:
// one factory per operation. The operations themselves are in
// support/operations/ (the library zul_test_operations), by family; they
// call the library's internal functions and register secrets with the
// allocation interposer, so only the executables linked with both
// (support/allocation_interposer.cmake) link them.

#ifndef ZUL_TESTING_SUPPORT_OPERATIONS_H_
#define ZUL_TESTING_SUPPORT_OPERATIONS_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace zul_test {

// How the allocation sweep refuses allocations: only the k-th one, or the
// k-th and every one after it.
enum class FailureMode { kOnlyTheKth, kEveryOneFromTheKth };

// The inputs of a watched call are drawn from the first stream; the call,
// and whatever RegisterSecrets() learns of it in advance, from the second.
constexpr uint64_t kSetupSeed = 0x5E7;
constexpr uint64_t kCallSeed = 0x5EC12E7;

class Operation {
 public:
  virtual ~Operation() = default;
  // Before every attempt, outside any window: resets the outputs.
  virtual void Prepare() {}
  // The call itself; true when it reported success.
  virtual bool Run() = 0;
  // Add test failures unless the outputs are those of a success, or of a
  // failure as documented.
  virtual void CheckSuccess() = 0;
  virtual void CheckFailure() = 0;

  // Registers the secrets the call will handle, before it (learning from
  // the fixed stream kCallSeed what the call will draw).
  virtual void RegisterSecrets() {}
  // Registers the secrets only the outputs reveal, after the call.
  virtual void RegisterRevealedSecrets() {}
  // Wipes the caller's copies of secrets in the outputs, as a careful
  // caller does.
  virtual void WipeOutputs() {}
  // True for a call that must draw from libcrypto's own generator.
  virtual bool draws_system_random() const { return false; }
  // False when the fixed stream did not reproduce what RegisterSecrets()
  // learned.
  virtual bool consistent() const { return true; }

  // Set by the sweep: how allocations were refused, and the log lines of
  // the failed run, for CheckFailure().
  FailureMode failure_mode = FailureMode::kOnlyTheKth;
  std::vector<std::string> failure_log;
};

// Makes a fresh operation each time it is called; the operation's inputs
// are made then, not when the factory is.
using OperationFactory = std::function<std::unique_ptr<Operation>()>;

// ---------------------------------------------------------------------------
// Primitives (operations/primitives.cc).

// aes_encrypt of a 32-byte DEK; checked against the oracle and by
// decryption.
OperationFactory aes_encrypt_operation();
// aes_decrypt of a wrapped 32-byte DEK; |damaged|: the last block is
// altered, so that the padding check fails after the first two blocks have
// decrypted to DEK bytes.
OperationFactory aes_decrypt_operation(bool damaged = false);
// hmacSHA256 of |data| under |key|; |expected|, when given, is the
// published MAC.
OperationFactory hmac_operation(Bytes key, Bytes data, Bytes expected = {});
// hashSHA256 of |input|, registered as a secret; |expected|, when given, is
// the published digest.
OperationFactory sha256_operation(Bytes input, Bytes expected = {});
// generate_dek; |system_random|: drawn from libcrypto's own generator, so
// that the DEK is known only once the call returns.
OperationFactory generate_dek_operation(bool system_random = false);

// ---------------------------------------------------------------------------
// ECDH (operations/ecdh.cc).

// ecdh_GenKeyPair, into _kek records.
OperationFactory ecdh_key_pair_operation();
// ecdh_gen_keypair, into _kek_short records.
OperationFactory ecdh_short_key_pair_operation();
// ecdh_encryptDEK of a DEK of |dek_len| bytes.
OperationFactory ecdh_wrap_operation(unsigned dek_len);
// ecdh_deriveSS: with |fresh_pair|, under a fresh pair; otherwise under the
// private KEK, with a given public key.
OperationFactory ecdh_derive_operation(bool fresh_pair);
// ecdh_setDPri on its own: loading a stored private scalar into a key
// object, the first step of every agreement under a private KEK.
OperationFactory ecdh_load_scalar_operation();

// ---------------------------------------------------------------------------
// DH group 14 (operations/dh.cc).

// get_DH: the group's parameters.
OperationFactory get_dh_operation();
// dh_GenKeyPair.
OperationFactory dh_key_pair_operation();
// dh_encryptDEK of a 32-byte DEK.
OperationFactory dh_wrap_operation();

// ---------------------------------------------------------------------------
// Either key-agreement scheme (operations/agreement.cc).

// A key-agreement scheme: its key generation, wrap and unwrap.
struct AgreementScheme;
extern const AgreementScheme kEcdhAgreement;
extern const AgreementScheme kDhAgreement;

// The scheme's decryptEDEK of a DEK of |dek_len| bytes wrapped under a KEK
// pair made once; with |right_key| false, under the private KEK of another
// pair.
OperationFactory unwrap_operation(const AgreementScheme& scheme,
                                  unsigned dek_len, bool right_key = true);

// ---------------------------------------------------------------------------
// RSA (operations/rsa.cc).

// rsa_genKeyPair of |bits| bits, on a fixed random stream.
OperationFactory rsa_key_pair_operation(int bits);
// rsa_encryptByPub of a 32-byte DEK under a pair made once for the binary,
// or with |public_record| under its public-key record.
OperationFactory rsa_wrap_operation(bool public_record = false);
// rsa_decryptByPair under that pair; with |right_key| false, under another
// pair.
OperationFactory rsa_unwrap_operation(bool right_key = true);

// ---------------------------------------------------------------------------
// Client context and the kernel path, through the emulated driver
// (operations/context.cc).

// new_ZUL_CRYPTO, the context released inside the call.
OperationFactory new_context_operation();
// free_ZUL_CRYPTO of a context whose reserved area holds registered bytes.
OperationFactory free_context_operation();

// The kernel-path requests, on one context.
enum class KernelRequest {
  kEncrypt,         // encrypt_dek
  kDecrypt,         // decrypt_edek
  kDecryptRefused,  // decrypt_edek of a record the driver refuses
  kAvailable,       // is_kek_available
  kGetPrivateKek,   // zul_drv_get_kek of the private KEK
};
OperationFactory kernel_path_operation(KernelRequest request);

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_OPERATIONS_H_
