// SPDX-License-Identifier: Apache-2.0
//
// The command table: what each subcommand takes and what its help says.

#include "commands.h"

#include "zulctl.h"

namespace zulctl {

namespace {

const OptionSpec kQuiet = {"--quiet", nullptr,
                           "do not report what was written"};
const OptionSpec kShowSecret = {
    "--show-secret", nullptr,
    "print secret bytes; allow a secret record on a terminal"};
const OptionSpec kVerbose = {"--verbose", nullptr,
                             "show the library's log lines on stderr"};
const OptionSpec kOutput = {"-o, --output", "OUT",
                            "the output file (in place of OUT)"};

}  // namespace

const std::vector<OptionSpec>& common_option_specs() {
  static const std::vector<OptionSpec> options = {
      {"--hex", nullptr, "write records as hex text, not their stored bytes"},
      {"--force", nullptr, "replace an existing output file (a regular one)"},
      kQuiet,
      kShowSecret,
      kVerbose,
  };
  return options;
}

const OptionSpec& output_option() { return kOutput; }

namespace {

// Listed by each of the five Group::kDevice rows and by no other. The upper limit is 2^32 - 1, the
// largest unsigned 32-bit value. The range and the default are only text here: make_table stores
// them and enforces neither, so a change to the wording alone does not change what a handler
// accepts.
const OptionSpec kPersona = {"--persona", "N",
                             "the persona (0 to 4294967295; default 0)"};

std::vector<CommandSpec> make_table() {
  return {
      {"gen-dek",
       Group::kKeys,
       "generate a DEK",
       "OUT",
       {kOutput},
       true,
       "Writes a fresh 32-byte DEK (type 0, len 32) as a _key record to OUT\n"
       "(generate_dek).",
       "zulctl gen-dek dek.key\nzulctl gen-dek --hex - | ssh host 'cat > "
       "dek.hex'",
       "",
       cmd_gen_dek},
      {"genkey",
       Group::kKeys,
       "generate an ECDH, DH or RSA key pair",
       "ecdh [--short] PUB PRIV\ndh PUB PRIV\nrsa [--bits N] PAIR [PUB]",
       {{"--short", nullptr, "ecdh: _kek_short records (ecdh_gen_keypair)"},
        {"--bits", "N", "rsa: 512 to 2048 bits (2048, the default, wraps)"}},
       true,
       "ecdh: a P-256 pair, PUB type 15 (65-byte point), PRIV type 16, as "
       "_kek\n"
       "      records (ecdh_GenKeyPair) or with --short as _kek_short records\n"
       "      (ecdh_gen_keypair).\n"
       "dh:   a DH group-14 pair, PUB type 13, PRIV type 14 (dh_GenKeyPair).\n"
       "rsa:  an RSA pair as an rsa_keypair blob in a _kek (rsa_genKeyPair;\n"
       "      type 0), and its public key blob in PUB (rsa_getPublicKey).\n"
       "Both files are written in full before either is published, the\n"
       "private one first: a failure leaves both as they were.",
       "zulctl genkey ecdh pub.kek priv.kek\nzulctl genkey rsa pair.kek "
       "pub.kek",
       "ecdh dh rsa",
       cmd_genkey},
      {"wrap",
       Group::kKeys,
       "wrap a DEK under a public KEK file",
       "ecdh|dh|rsa KEK DEK OUT",
       {kOutput},
       true,
       "Wraps the plain DEK record DEK under the public KEK record KEK and\n"
       "writes the wrapped _key record to OUT:\n"
       "  ecdh  KEK type 15, DEK of 1..79 bytes -> type 6 (ecdh_encryptDEK)\n"
       "  dh    KEK type 13, DEK of 1..47 bytes -> type 5 (dh_encryptDEK)\n"
       "  rsa   rsa_pubkey or rsa_keypair blob, DEK of up to 250 bytes\n"
       "        -> type 1 (rsa_encryptByPub)",
       "zulctl wrap ecdh pub.kek dek.key edek.key\nzulctl wrap rsa pub.kek - "
       "edek.key < dek.key",
       "ecdh dh rsa",
       cmd_wrap},
      {"unwrap",
       Group::kKeys,
       "unwrap a wrapped DEK with a private KEK file",
       "ecdh|dh|rsa KEK EDEK OUT",
       {{"--dek-len", "N|any", "the DEK length to expect (default 32), or any"},
        kOutput},
       true,
       "Unwraps the wrapped _key record EDEK with the private KEK record KEK\n"
       "(type 16 for ecdh, 14 for dh, an rsa_keypair blob for rsa) and writes\n"
       "the plain DEK record to OUT. Records wrapped under a public KEK carry\n"
       "no authentication: a wrong private KEK is detected only by a failed\n"
       "padding check, which about one wrong key in 256 passes, giving a "
       "wrong\n"
       "DEK. --dek-len (default 32, the length generate_dek makes) refuses a\n"
       "DEK of another length, which such a wrong key almost always gives.\n"
       "--show-secret also prints the DEK in hex.",
       "zulctl unwrap ecdh priv.kek edek.key dek.key\n"
       "zulctl unwrap dh --dek-len 16 priv.kek edek.key dek.key",
       "ecdh dh rsa",
       cmd_unwrap},
      {"derive",
       Group::kKeys,
       "derive an ECDH shared secret",
       "fresh PUBKEK OUT\ngiven PEER PRIVKEK OUT",
       {kOutput},
       true,
       "ECDH shared secrets (ecdh_deriveSS):\n"
       "  fresh  a type-7 request agrees with the public KEK PUBKEK (type 15)\n"
       "         through a fresh pair; OUT gets the type-9 result (the fresh\n"
       "         public key as a _kek_short, then the _ss_key).\n"
       "  given  a type-6 request carrying the public key PEER (a _kek_short "
       "or\n"
       "         _kek of type 15, a type-9 result, or a type-6 request "
       "record)\n"
       "         agrees with the private KEK PRIVKEK (type 16); OUT gets the\n"
       "         type-8 result (one _ss_key).\n"
       "--show-secret also prints the secret in hex.",
       "zulctl derive fresh pub.kek r9.key\nzulctl derive given r9.key "
       "priv.kek r8.key",
       "fresh given",
       cmd_derive},
      {"inspect",
       Group::kKeys,
       "decode and check stored records",
       "FILE...",
       {{"--json", nullptr,
         "write one JSON array (each object has \"schema\": 1)"},
        {"--kek", "RSAKEY",
         "compare RSA blocks with this RSA key blob's modulus"},
        kShowSecret,
        kVerbose},
       false,
       "Decodes each record file: its record kind, type and type name, the\n"
       "stored lengths and whether each fits its field, the payload form\n"
       "(dh_payload, dh_payload64, a carried _kek_short), whether a stored\n"
       "point lies on P-256, whether a DH value lies in its group's range,\n"
       "whether an RSA blob is well formed (and a pair consistent), whether\n"
       "an RSA block can lie below a modulus. Each problem is named with its\n"
       "field. Exits 1 when any file cannot be read or has an error (warnings\n"
       "are things the library accepts but does not write itself). --kek\n"
       "takes an RSA key blob only (an rsa_pubkey or rsa_keypair, as genkey\n"
       "rsa writes them); a DH or ECDH KEK is refused.",
       "zulctl inspect edek.key pub.kek\nzulctl inspect --json *.key | jq "
       "'.[].ok'\n"
       "zulctl inspect --kek pair.kek edek.key",
       "",
       cmd_inspect},
      {"avail",
       Group::kDevice,
       "which KEK types are available",
       "",
       {kPersona, kQuiet, kVerbose},
       false,
       "Asks the key device whether each KEK type (13 to 16) of persona N is\n"
       "available (is_kek_available). A locked persona has no private KEK\n"
       "(14, 16); a persona the driver does not know is an error.",
       "zulctl avail --persona 10",
       "",
       cmd_avail},
      {"get-kek",
       Group::kDevice,
       "fetch a KEK",
       "TYPE OUT",
       {kPersona, kOutput},
       true,
       "Fetches the KEK of TYPE (13 to 16, or dh-pub, dh-priv, ecdh-pub,\n"
       "ecdh-priv) of persona N from the key device and writes the _kek\n"
       "record to OUT (zul_drv_get_kek).",
       "zulctl get-kek --persona 10 ecdh-pub pub.kek",
       "13 14 15 16 dh-pub dh-priv ecdh-pub ecdh-priv",
       cmd_get_kek},
      {"kernel-wrap",
       Group::kDevice,
       "wrap a DEK through the kernel",
       "DEK OUT",
       {kPersona, kOutput},
       true,
       "Has the key device wrap the plain DEK record DEK (encrypt_dek) and\n"
       "writes the wrapped record to OUT. Fails while the persona is locked.",
       "zulctl kernel-wrap --persona 10 dek.key kernel.key",
       "",
       cmd_kernel_wrap},
      {"kernel-unwrap",
       Group::kDevice,
       "unwrap a kernel-wrapped DEK",
       "EDEK OUT",
       {kPersona, kOutput},
       true,
       "Has the key device unwrap the kernel-wrapped record EDEK\n"
       "(decrypt_edek) and writes the plain DEK record to OUT.\n"
       "--show-secret also prints the DEK in hex.",
       "zulctl kernel-unwrap --persona 10 kernel.key dek.key",
       "",
       cmd_kernel_unwrap},
      {"rewrap",
       Group::kDevice,
       "move a public-KEK record to a kernel-wrapped one",
       "EDEK [OUT]",
       {kPersona,
        {"--dek-len", "N|any", "the DEK length to expect (default 32), or any"},
        kOutput},
       true,
       "Moves a record wrapped under the persona's public KEK while it was\n"
       "locked (type 6 ECDH or type 5 DH) to a kernel-wrapped record: fetches\n"
       "the persona's private KEK (16 or 14) from the key device, unwraps,\n"
       "wraps the DEK again through the kernel and unwraps that once more.\n"
       "Only when that round trip gives back the same DEK is the new record\n"
       "written to OUT. Without OUT, EDEK itself is replaced (no --force\n"
       "needed). --dek-len (default 32, the length generate_dek makes)\n"
       "refuses a DEK of another length: an unwrap under the wrong key that\n"
       "passes the padding check almost never gives exactly that length.",
       "zulctl rewrap --persona 10 edek.key\nzulctl rewrap edek.key kernel.key",
       "",
       cmd_rewrap},
      {"persona",
       Group::kDevice,
       "install, lock, unlock or remove a persona's keys in the driver",
       "add KEYS\nlock\nunlock KEYS\nremove",
       {kPersona,
        {"--force", nullptr, "add: replace an existing KEYS file"},
        {"--quiet", nullptr, "do not report what was done"}},
       false,
       "What the system does when a user unlocks and locks, through the\n"
       "kernel driver's provisioning device /dev/dek_persona (root only):\n"
       "  add     makes the persona's keys with the library (a symmetric key,\n"
       "          a DH and a P-256 pair), writes them to KEYS, the copy to\n"
       "          unlock with (2136 bytes, a secret file), and installs them;\n"
       "  lock    the driver clears the symmetric key and the private KEKs:\n"
       "          records are then wrapped under the public KEK (wrap ecdh);\n"
       "  unlock  installs them again from KEYS (the persona's own keys "
       "only);\n"
       "  remove  removes the persona and all its keys.\n"
       "The driver never hands installed keys back through this device.",
       "zulctl persona add --persona 10 keys.bin\nzulctl persona lock "
       "--persona 10\n"
       "zulctl persona unlock --persona 10 keys.bin",
       "add lock unlock remove",
       cmd_persona},
      {"batch",
       Group::kOther,
       "run commands from a file, one per line, in one process",
       "FILE|-",
       {},
       false,
       "Runs the commands in FILE (or standard input), one per line of at\n"
       "most 4096 bytes, words separated by blanks, a word starting with '#'\n"
       "starting a comment, in this one process: the key device (and an\n"
       "emulated driver loaded with LD_PRELOAD, whose keys live in the\n"
       "process) stays the same from one command to the next. '-' is not\n"
       "taken inside a batch. Stops at the first command that fails and exits\n"
       "with its status.",
       "zulctl batch steps.txt\nprintf 'gen-dek a.key\\nkernel-wrap a.key "
       "k.key\\n' | "
       "zulctl batch -",
       "",
       nullptr},
      {"version",
       Group::kOther,
       "the version of zulctl (also --version, -V)",
       "",
       {},
       false,
       "Prints the version of zulctl.",
       "zulctl version",
       "",
       nullptr},
      {"help",
       Group::kOther,
       "this text, or a command's",
       "[COMMAND]",
       {},
       false,
       "Prints the usage text of zulctl or of COMMAND (the same as\n"
       "'zulctl COMMAND --help').",
       "zulctl help unwrap",
       "",
       nullptr},
  };
}

}  // namespace

// Rows come back in the order make_table writes them, with the rows of one group next to each
// other: six of kKeys, then five of kDevice, then three of kOther. A new row put beside its group
// keeps a listing that walks the table in order from splitting that group.
const std::vector<CommandSpec>& command_table() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. The vector is const and never rebuilt, which keeps the row addresses handed out by
  // find_command valid between calls.
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

// Searches the rows in order for an exact, case-sensitive match. "gen" does not find gen-dek, and
// "--version" does not find the version row although its summary mentions that spelling, so a
// caller has to deal with such aliases itself. The first match wins, which makes a later row with
// a repeated name unreachable from here.
const CommandSpec* find_command(const std::string& name) {
  // The loop variable must stay a reference: with a copy, the address returned below would point
  // to a local object that is gone once the function returns.
  for (const CommandSpec& c : command_table()) {
    if (name == c.name) return &c;
  }
  // An unknown name, the empty string included, ends here, so callers must check for null before
  // reading the row.
  return nullptr;
}

}  // namespace zulctl
