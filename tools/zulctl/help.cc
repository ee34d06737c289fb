// SPDX-License-Identifier: Apache-2.0
//
// Usage texts of zulctl and its subcommands.

#include <string.h>

#include "zulctl_help.h"

namespace zulctl {
namespace {

struct Entry {
  const char* command;
  const char* text;
};

constexpr char kOptions[] =
    "\n"
    "Options of every subcommand:\n"
    "  --hex          write records as hex text instead of their stored bytes\n"
    "  --show-secret  print secret bytes (DEKs, private keys, shared secrets)\n"
    "  --verbose      show the library's log lines on stderr\n"
    "  --help         this text\n";

const Entry kEntries[] = {
    {"",
     "Usage: zulctl COMMAND [OPTIONS] [OPERANDS]\n"
     "\n"
     "Keys and stored records of libzul_crypto. Record files hold one record\n"
     "in its stored byte layout (408-byte _key, 524-byte _kek, 264-byte\n"
     "_kek_short, 36-byte _ss_key), or the same bytes as hex text.\n"
     "\n"
     "Keys and records:\n"
     "  gen-dek        generate a DEK\n"
     "  genkey         generate an ECDH, DH or RSA key pair\n"
     "  wrap           wrap a DEK under a public KEK file\n"
     "  unwrap         unwrap a wrapped DEK with a private KEK file\n"
     "  derive         derive an ECDH shared secret\n"
     "  inspect        decode and check stored records\n"
     "Key device (/dev/dek_req; one persona):\n"
     "  avail          which KEK types are available\n"
     "  get-kek        fetch a KEK\n"
     "  kernel-wrap    wrap a DEK through the kernel\n"
     "  kernel-unwrap  unwrap a kernel-wrapped DEK\n"
     "  rewrap         move a public-KEK record to a kernel-wrapped one\n"
     "Other:\n"
     "  batch          run commands from a file, one per line, in one process\n"
     "  help [COMMAND] this text, or a command's\n"
     "\n"
     "Exit status: 0 success, 1 the operation failed, 2 usage error.\n"
     "Errors are one line on stderr naming the file and the field.\n"
     "No secret is printed unless --show-secret is given; files written\n"
     "are replaced atomically and get mode 0600.\n"},
    {"gen-dek",
     "Usage: zulctl gen-dek [OPTIONS] OUT\n"
     "\n"
     "Writes a fresh 32-byte DEK (type 0, len 32) as a _key record to OUT\n"
     "(generate_dek).\n"},
    {"genkey",
     "Usage: zulctl genkey ecdh [--short] [OPTIONS] PUB PRIV\n"
     "       zulctl genkey dh [OPTIONS] PUB PRIV\n"
     "       zulctl genkey rsa [--bits N] [OPTIONS] PAIR [PUB]\n"
     "\n"
     "ecdh: a P-256 pair, PUB type 15 (65-byte point), PRIV type 16, as _kek\n"
     "      records (ecdh_GenKeyPair) or with --short as _kek_short records\n"
     "      (ecdh_gen_keypair).\n"
     "dh:   a DH group-14 pair, PUB type 13, PRIV type 14 (dh_GenKeyPair).\n"
     "rsa:  an RSA pair of N bits (default 2048, the only size that wraps)\n"
     "      as an rsa_keypair blob in a _kek (rsa_genKeyPair; type 0), and\n"
     "      its public key blob in PUB (rsa_getPublicKey).\n"},
    {"wrap",
     "Usage: zulctl wrap ecdh|dh|rsa [OPTIONS] KEK DEK OUT\n"
     "\n"
     "Wraps the plain DEK record DEK under the public KEK record KEK and\n"
     "writes the wrapped _key record to OUT:\n"
     "  ecdh  KEK type 15, DEK of 1..79 bytes -> type 6 (ecdh_encryptDEK)\n"
     "  dh    KEK type 13, DEK of 1..47 bytes -> type 5 (dh_encryptDEK)\n"
     "  rsa   rsa_pubkey or rsa_keypair blob, DEK of up to 250 bytes\n"
     "        -> type 1 (rsa_encryptByPub)\n"},
    {"unwrap",
     "Usage: zulctl unwrap ecdh|dh|rsa [OPTIONS] KEK EDEK OUT\n"
     "\n"
     "Unwraps the wrapped _key record EDEK with the private KEK record KEK\n"
     "(type 16 for ecdh, 14 for dh, an rsa_keypair blob for rsa) and writes\n"
     "the plain DEK record to OUT. Records wrapped under a public KEK carry\n"
     "no authentication: a wrong private KEK is detected only by a failed\n"
     "padding check, which it passes now and then, giving a wrong DEK.\n"
     "--show-secret also prints the DEK in hex.\n"},
    {"derive",
     "Usage: zulctl derive fresh [OPTIONS] PUBKEK OUT\n"
     "       zulctl derive given [OPTIONS] PEER PRIVKEK OUT\n"
     "\n"
     "ECDH shared secrets (ecdh_deriveSS):\n"
     "  fresh  a type-7 request agrees with the public KEK PUBKEK (type 15)\n"
     "         through a fresh pair; OUT gets the type-9 result (the fresh\n"
     "         public key as a _kek_short, then the _ss_key).\n"
     "  given  a type-6 request carrying the public key PEER (a _kek_short or\n"
     "         _kek of type 15, a type-9 result, or a type-6 request record)\n"
     "         agrees with the private KEK PRIVKEK (type 16); OUT gets the\n"
     "         type-8 result (one _ss_key).\n"
     "--show-secret also prints the secret in hex.\n"},
    {"inspect",
     "Usage: zulctl inspect [--json] [--show-secret] FILE...\n"
     "\n"
     "Decodes each record file: its record kind, type and type name, the\n"
     "stored lengths and whether each fits its field, the payload form\n"
     "(dh_payload, dh_payload64, a carried _kek_short), whether a stored\n"
     "point lies on P-256, whether a DH value lies in its group's range,\n"
     "whether an RSA blob is well formed (and a pair consistent). Each\n"
     "problem is named with its field. --json writes one JSON array.\n"
     "Exits 1 when any file cannot be read or has an error (warnings are\n"
     "things the library accepts but does not write itself).\n"},
    {"avail",
     "Usage: zulctl avail [--persona N] [OPTIONS]\n"
     "\n"
     "Asks the key device whether each KEK type (13 to 16) of persona N\n"
     "(default 0) is available (is_kek_available). A locked persona has\n"
     "no private KEK (14, 16).\n"},
    {"get-kek",
     "Usage: zulctl get-kek [--persona N] [OPTIONS] TYPE OUT\n"
     "\n"
     "Fetches the KEK of TYPE (13 to 16) of persona N (default 0) from the\n"
     "key device and writes the _kek record to OUT (zul_drv_get_kek).\n"},
    {"kernel-wrap",
     "Usage: zulctl kernel-wrap [--persona N] [OPTIONS] DEK OUT\n"
     "\n"
     "Has the key device wrap the plain DEK record DEK (encrypt_dek) and\n"
     "writes the wrapped record to OUT. Fails while the persona is locked.\n"},
    {"kernel-unwrap",
     "Usage: zulctl kernel-unwrap [--persona N] [OPTIONS] EDEK OUT\n"
     "\n"
     "Has the key device unwrap the kernel-wrapped record EDEK\n"
     "(decrypt_edek) and writes the plain DEK record to OUT.\n"
     "--show-secret also prints the DEK in hex.\n"},
    {"rewrap",
     "Usage: zulctl rewrap [--persona N] [--dek-len N|any] [OPTIONS] EDEK "
     "[OUT]\n"
     "\n"
     "Moves a record wrapped under the persona's public KEK while it was\n"
     "locked (type 6 ECDH or type 5 DH) to a kernel-wrapped record: fetches\n"
     "the persona's private KEK (16 or 14) from the key device, unwraps,\n"
     "wraps the DEK again through the kernel and unwraps that once more.\n"
     "Only when that round trip gives back the same DEK is the new record\n"
     "written, atomically, to OUT (default: EDEK itself is replaced).\n"
     "--dek-len (default 32, the length generate_dek makes) refuses a DEK\n"
     "of another length: an unwrap under the wrong key that passes the\n"
     "padding check almost never gives exactly that length. 'any' accepts\n"
     "every length.\n"},
    {"batch",
     "Usage: zulctl batch FILE|-\n"
     "\n"
     "Runs the commands in FILE (or standard input), one per line, words\n"
     "separated by blanks, '#' starting a comment, in this one process: the\n"
     "key device (and an emulated driver loaded with LD_PRELOAD, whose keys\n"
     "live in the process) stays the same from one command to the next.\n"
     "Stops at the first command that fails and exits with its status.\n"},
    {"help", "Usage: zulctl help [COMMAND]\n"},
};

}  // namespace

const char* help_text(const std::string& command) {
  static std::string texts[sizeof kEntries / sizeof kEntries[0]];
  for (size_t i = 0; i < sizeof kEntries / sizeof kEntries[0]; ++i) {
    if (command == kEntries[i].command) {
      if (texts[i].empty()) {
        texts[i] = kEntries[i].text;
        if (i != 0 && command != "help" && command != "batch")
          texts[i] += kOptions;
      }
      return texts[i].c_str();
    }
  }
  return nullptr;
}

}  // namespace zulctl
