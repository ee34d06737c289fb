// SPDX-License-Identifier: Apache-2.0
// KEK pairs made by the library itself, or stored ones it made, for tests
// that need a pair to work with rather than one to check. Header only.

#ifndef ZUL_TESTING_SUPPORT_LIBRARY_KEYS_H_
#define ZUL_TESTING_SUPPORT_LIBRARY_KEYS_H_

#include <stdlib.h>

#include <string>

#include "common/wipe.h"
#include "support/bytes.h"
#include "support/data_cases.h"
#include "zul_crypto.h"

namespace zul_test {

struct KekPair {
  _kek pub;
  _kek priv;
};

// A P-256 pair; ends the test process when none can be made.
inline KekPair library_kek_pair() {
  KekPair p;
  if (ecdh_GenKeyPair(&p.pub, &p.priv) != 0) abort();
  return p;
}

// The private KEK of a fresh pair from |generate| under which |unwrap|
// refuses |edek|. A wrong key opens a record now and then: the record's only
// check is the cipher's padding, which a decryption under the wrong session
// key passes about once in 256 tries, so a test of the refusal must pick its
// key. Ends the test process when 64 pairs in a row open the record.
inline _kek private_kek_refusing(int (*generate)(_kek* pub, _kek* priv),
                                 int (*unwrap)(_key* edek, _key* dek,
                                               _kek* kek),
                                 const _key& edek) {
  for (int i = 0; i < 64; ++i) {
    // The copies are wiped, so that the residue scan finds the key only
    // where the operation under test leaves it.
    zul::Wiped<KekPair> p;
    if (generate(&p->pub, &p->priv) != 0) abort();
    zul::Wiped<_key> record, dek;
    zul::Wiped<_kek> priv;
    *record = edek;
    *priv = p->priv;
    if (unwrap(record.get(), dek.get(), priv.get()) != 0) return p->priv;
  }
  abort();
}

// The stored 2048-bit RSA pair record |key| of tests/data/rsa_records.txt:
// 'A' made by an OpenSSL build, 'B' by a BoringSSL one, 'C' with a 255-byte
// private exponent. A generated pair costs seconds to minutes under valgrind
// and emulation; rsa_test checks generation itself. Ends the test process
// when the file does not hold the pair.
inline _kek stored_rsa_pair(char key) {
  const std::string name = std::string("rsa key ") + key + " ";
  for (const DataCase& c : read_data_cases("rsa_records.txt")) {
    if (c.at("case").rfind(name, 0) != 0) continue;
    _kek pair;
    if (!record_from_hex(c.at("pair"), &pair)) abort();
    return pair;
  }
  abort();
}

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_LIBRARY_KEYS_H_
