// SPDX-License-Identifier: Apache-2.0
// KEK pairs made by the library itself, for tests that need a pair to work
// with rather than one to check. Header only.

#ifndef ZUL_TESTING_SUPPORT_LIBRARY_KEYS_H_
#define ZUL_TESTING_SUPPORT_LIBRARY_KEYS_H_

#include <stdlib.h>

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

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_LIBRARY_KEYS_H_
