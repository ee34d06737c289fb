// SPDX-License-Identifier: Apache-2.0
//
// zulctl as a user runs it: every test starts the installed-layout binary
// in a scratch folder and looks only at its exit status, its output and
// the files it writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "support/bytes.h"
#include "support/json.h"

namespace zulctl_test {
namespace {

namespace json = zul_test::json;
using zul_test::to_hex;

// Writes every stored record into |s| as hex text, NAME.hex, folders
// included; returns the names, sorted.
std::vector<std::string> write_stored(const Scratch& s,
                                      const std::string& prefix) {
  // The order of the result is that of the stored_records() iteration. Names are relative to the
  // scratch folder, so a caller can hand them straight to s.run() as operands.
  std::vector<std::string> names;
  // Record names carry a folder part, such as "ecdh/edek_a", and the files are written by that
  // name, so the folders have to be there before the loop. All three are made whatever |prefix|
  // is. The results are ignored: a folder that is already there does no harm.
  mkdir(s.path("ecdh").c_str(), 0700);
  mkdir(s.path("dh").c_str(), 0700);
  mkdir(s.path("rsa").c_str(), 0700);
  for (const auto& [name, bytes] : stored_records()) {
    // An empty prefix compares equal to zero characters of any name, so write_stored(s, "") writes
    // the records of all schemes.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    s.write_hex(name + ".hex", bytes);
    names.push_back(name + ".hex");
  }
  return names;
}

// Takes |head| by value, so the caller's list stays as it was and calls can be nested:
// with(with({"inspect", "--json"}, names), {"damaged.bin"}) gives the options, then the stored
// files, then the damaged one. |tail| goes last, which is where the tests put "--hex".
std::vector<std::string> with(std::vector<std::string> head,
                              const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The DEK bytes of a plain _key record.
Bytes dek_of(const Bytes& record) {
  // 408 is 4 bytes of type, 4 of len and a 400-byte buf. ASSERT_EQ needs a function returning
  // void, so the size is expected first and then tested again; without the second test get32 and
  // the iterators below could run past a short record.
  EXPECT_EQ(record.size(), 408u);
  if (record.size() != 408) return {};
  const uint32_t len = get32(record, 4);
  EXPECT_LE(len, 400u);
  // EXPECT_LE reports a bad len but does not stop, so the length is clamped as well. A len of 32
  // gives bytes 8 to 39; a len of 0xFFFFFFFF, as a failed unwrap leaves, gives bytes 8 to 407 and
  // stays inside the record.
  return Bytes(record.begin() + 8,
               record.begin() + 8 + std::min<uint32_t>(len, 400));
}

// ---------------------------------------------------------------------------
// inspect over the stored records, against golden text.

TEST(ZulctlInspect, StoredRecordsMatchGoldenText) {
  // |prefix| picks the records for one inspect run, and |golden| names the text file that the
  // run's whole output has to equal.
  struct Group {
    std::string prefix;
    std::string golden;
  };
  const Group groups[] = {
      {"ecdh/", "inspect_ecdh.txt"},
      {"dh/", "inspect_dh.txt"},
      {"rsa/", "inspect_rsa.txt"},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.golden);
    Scratch s;
    const std::vector<std::string> names = write_stored(s, g.prefix);
    // Without names, inspect would run with no operands and the comparison would say nothing about
    // the records.
    ASSERT_FALSE(names.empty());
    const Result r = s.run(with({"inspect"}, names));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string golden_path =
        std::string(ZULCTL_GOLDEN_DIR) + "/" + g.golden;
    // Setting the variable to any value, even an empty one, rewrites the golden file from this
    // run. The comparison below then reads back what was just written. The status and stderr
    // checks above do not stop the test, so a failing run still rewrites the text: look at those
    // results before keeping it.
    if (getenv("ZULCTL_UPDATE_GOLDEN") != nullptr) {
      FILE* f = fopen(golden_path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      (void)fputs(r.out.c_str(), f);
      (void)fclose(f);
    }
    EXPECT_EQ(r.out, read_text_file(golden_path));
  }
}

// The same records in their stored byte layout give the same report.
TEST(ZulctlInspect, BinaryAndHexFilesReadAlike) {
  // Both files are overwritten for each record, so one scratch folder serves the whole loop.
  Scratch s;
  for (const auto& [name, bytes] : stored_records()) {
    SCOPED_TRACE(name);
    s.write("a.bin", bytes);
    s.write_hex("a.bin.hex", bytes);
    const Result bin = s.run({"inspect", "a.bin"});
    const Result hex = s.run({"inspect", "a.bin.hex"});
    EXPECT_EQ(bin.status, 0);
    // The expected binary report is made from the hex report by two edits: the leading file name
    // changes from "a.bin.hex" to "a.bin", and the " (hex text)" mark goes. Whatever else differs
    // between the two reports is a failure.
    std::string expected = hex.out;
    const std::string from = "a.bin.hex: ";
    // replace() below works by position alone, so the test stops here unless the report really
    // starts with the file name.
    ASSERT_EQ(expected.compare(0, from.size(), from), 0);
    expected.replace(0, from.size(), "a.bin: ");
    const std::string tag = " (hex text)";
    // Without the mark, find() returns npos and erase() throws std::out_of_range, so a hex report
    // that lacks it fails the test rather than passing unnoticed.
    expected.erase(expected.find(tag), tag.size());
    EXPECT_EQ(bin.out, expected);
  }
}

// ---------------------------------------------------------------------------
// JSON, read back.

TEST(ZulctlInspect, JsonReadsBackWithTheDecodedFields) {
  Scratch s;
  const std::vector<std::string> names = write_stored(s, "");
  // A copy, so the stored record stays intact. The new efek_len of 300 is far past the 48-byte
  // efek field of this payload. The stored files end in ".hex", so "damaged.bin" cannot clash with
  // one of them in the map below.
  Bytes damaged = stored_records().at("ecdh/edek_a");
  put32(&damaged, 8, 300);  // efek_len
  s.write("damaged.bin", damaged);
  const Result r =
      s.run(with(with({"inspect", "--json"}, names), {"damaged.bin"}));
  // One damaged file sets the exit status for the whole run, yet the output must still be a full
  // JSON array with an entry for each good file too.
  EXPECT_EQ(r.status, 1);
  json::Value doc;
  std::string error;
  ASSERT_TRUE(json::parse(r.out, &doc, &error)) << error;
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.items().size(), names.size() + 1);

  // The map points into |doc|, so |doc| must stay alive and unchanged while the map is in use.
  std::map<std::string, const json::Value*> by_file;
  for (const json::Value& v : doc.items()) by_file[v["file"].as_string()] = &v;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // operator[] on the map would insert a null pointer for a missing name, which the next line
    // would dereference. The count is therefore asserted first, here and in the table loop.
    ASSERT_EQ(by_file.count(name), 1u);
    const json::Value& v = *by_file[name];
    EXPECT_TRUE(v["ok"].as_bool());
    EXPECT_TRUE(v["checks"]["lengths_fit"].as_bool());
    EXPECT_EQ(v["encoding"].as_string(), "hex");
    EXPECT_TRUE(v["errors"].items().empty());
  }

  // An empty |type_name| or |form| means that the JSON field must be null, not an empty string.
  // |check| names the one entry of "checks" that belongs to this kind of key and must be true.
  struct Expect {
    std::string file, record, type_name, form, check;
    int64_t len;
  };
  // The lengths follow from the layouts. A dh_payload is 4 + 4 + 48 + 256 = 312 bytes (two
  // lengths, efek, dpub), and a dh_payload64 has an 80-byte efek, hence 344. A _kek_short is 4 + 4
  // + 256 = 264. An uncompressed P-256 point takes 65 bytes, and an rsa_pubkey is a 2-byte length
  // and a 256-byte modulus, 258.
  const Expect table[] = {
      {"ecdh/edek_a.hex", "_key", "DEK_TYPE_ECDH256_ENC", "dh_payload",
       "point_on_curve", 312},
      {"ecdh/edek_b.hex", "_key", "DEK_TYPE_ECDH256_ENC", "dh_payload64",
       "point_on_curve", 344},
      {"ecdh/ss_request.hex", "_key", "DEK_TYPE_ECDH256_ENC", "_kek_short",
       "point_on_curve", 264},
      {"ecdh/kek1_pub.hex", "_kek", "KEK_TYPE_ECDH256_PUB", "",
       "point_on_curve", 65},
      {"dh/case01_edek.hex", "_key", "DEK_TYPE_DH_ENC", "dh_payload",
       "dh_value_in_range", 312},
      {"dh/key_A_pub.hex", "_kek", "KEK_TYPE_DH_PUB", "", "dh_value_in_range",
       256},
      {"rsa/key_A_pair.hex", "_kek", "", "rsa_keypair", "rsa_blob_well_formed",
       515},
      {"rsa/key_A_pub.hex", "_kek", "", "rsa_pubkey", "rsa_blob_well_formed",
       258},
  };
  for (const Expect& e : table) {
    SCOPED_TRACE(e.file);
    ASSERT_EQ(by_file.count(e.file), 1u);
    const json::Value& v = *by_file[e.file];
    EXPECT_EQ(v["record"].as_string(), e.record);
    if (e.type_name.empty()) {
      EXPECT_TRUE(v["type_name"].is_null());
    } else {
      EXPECT_EQ(v["type_name"].as_string(), e.type_name);
    }
    if (e.form.empty()) {
      EXPECT_TRUE(v["form"].is_null());
    } else {
      EXPECT_EQ(v["form"].as_string(), e.form);
    }
    // Starts at -1, a length that no table row has, so a leftover value cannot pass for a decoded
    // one.
    int64_t len = -1;
    EXPECT_TRUE(v["len"].as_int(&len));
    EXPECT_EQ(len, e.len);
    EXPECT_TRUE(v["checks"][e.check].as_bool());
  }
  int64_t efek_len = 0;
  EXPECT_TRUE(
      (*by_file["ecdh/edek_a.hex"])["fields"]["efek_len"].as_int(&efek_len));
  EXPECT_EQ(efek_len, 48);

  const json::Value& bad = *by_file["damaged.bin"];
  EXPECT_FALSE(bad["ok"].as_bool());
  EXPECT_FALSE(bad["checks"]["lengths_fit"].as_bool());
  // Asserted, since the next line reads entry 0. Exactly one error is wanted: a bad efek_len must
  // not bring further complaints about the same record.
  ASSERT_EQ(bad["errors"].items().size(), 1u);
  EXPECT_EQ(bad["errors"].items()[0]["field"].as_string(), "efek_len");
  EXPECT_EQ(bad["encoding"].as_string(), "binary");
}

// ---------------------------------------------------------------------------
// Damaged inputs: each is named on one stderr line with its file and field.

struct Damage {
  std::string name;
  std::string base;  // a stored record, or "" for |raw|
  // Pairs of offset and value, counted from the start of the record. {8, 300} writes the bytes 2c
  // 01 00 00 at offset 8.
  std::vector<std::pair<size_t, uint32_t>> set32;  // little-endian fields
  std::vector<std::pair<size_t, uint8_t>> set8;    // single bytes
  // May hold NUL bytes. The rows that need them give std::string an explicit length, because a
  // plain literal would end at the first NUL.
  std::string raw;       // the whole file, when base is ""
  // Given without the "zulctl: FILE: " start, since the same text is also looked for in the report
  // on stdout.
  std::string expected;  // "field: message" on stderr
};

// Builds the file for one row. set8 is applied after set32, so a single byte wins where the two
// overlap, and at() throws on an offset past the record instead of writing outside it.
Bytes damaged(const Damage& d) {
  if (d.base.empty()) return Bytes(d.raw.begin(), d.raw.end());
  Bytes b = stored_records().at(d.base);
  for (const auto& [off, v] : d.set32) put32(&b, off, v);
  for (const auto& [off, v] : d.set8) b.at(off) = v;
  return b;
}

// Most rows change just enough to break one rule, often by one step: 81 for an 80-byte efek, 257
// for a 256-byte dpub. In a dh_payload, dpub starts at 8 + 4 + 4 + 48 = 64, so 64 + 64 is the last
// byte of a 65-byte point. RSA lengths are big-endian: 0x01 0x01 at offset 8 reads as 257, and 2 +
// 257 runs past 258. The DH group 14 prime starts with eight 0xFF bytes and then 0xC9, so nine
// 0xFF bytes give a value above it.
TEST(ZulctlInspect, DamagedRecordsAreNamedByFileAndField) {
  // Offsets: _key type 0, len 4, buf 8; payload efek_len 8, dpub_len 12,
  // efek 16, dpub 64 (dh_payload) or 96 (dh_payload64); _kek buf 8.
  const Damage table[] = {
      {"efek_len past efek",
       "ecdh/edek_a",
       {{8, 300}},
       {},
       "",
       "efek_len: 300 exceeds the 48-byte efek field"},
      {"efek_len past efek of a dh_payload64",
       "ecdh/edek_b",
       {{8, 81}},
       {},
       "",
       "efek_len: 81 exceeds the 80-byte efek field"},
      {"efek_len not whole blocks",
       "ecdh/edek_a",
       {{8, 20}},
       {},
       "",
       "efek_len: 20 is not a multiple of 16 (AES-256-CBC blocks)"},
      {"no ciphertext",
       "dh/case01_edek",
       {{8, 0}},
       {},
       "",
       "efek_len: 0, no ciphertext"},
      {"dpub_len past dpub",
       "ecdh/edek_a",
       {{12, 257}},
       {},
       "",
       "dpub_len: 257 exceeds the 256-byte dpub field"},
      {"negative dpub_len",
       "dh/case01_edek",
       {{12, 0xFFFFFFFFu}},
       {},
       "",
       "dpub_len: 4294967295 exceeds the 256-byte dpub field"},
      {"ECDH len of no payload",
       "ecdh/edek_a",
       {{4, 300}},
       {},
       "",
       "len: 300 is neither 312 (dh_payload), 344 (dh_payload64) nor 264 (a "
       "carried "
       "_kek_short)"},
      {"point off the curve",
       "ecdh/edek_a",
       {},
       {{64 + 64, 0x00}},
       "",
       "dpub: uncompressed encoding of a point not on P-256"},
      {"hybrid point",
       "ecdh/edek_a",
       {},
       {{64, 0x06}},
       "",
       "dpub: hybrid point form (first byte 0x06), refused by the library"},
      {"no point encoding",
       "ecdh/edek_a",
       {},
       {{64, 0x05}},
       "",
       "dpub: first byte 0x05 is no point encoding (0x02, 0x03 or 0x04)"},
      {"short point",
       "ecdh/edek_a",
       {{12, 64}},
       {},
       "",
       "dpub: 64 bytes; a uncompressed P-256 point has 65"},
      {"DH value 1",
       "dh/case01_edek",
       {{12, 1}},
       {{64, 1}},
       "",
       "dpub: the value is 1, not in 2..p-2"},
      {"DH value p - 1 or more",
       "dh/case01_edek",
       {{12, 256}},
       {{64, 0xFF},
        {65, 0xFF},
        {66, 0xFF},
        {67, 0xFF},
        {68, 0xFF},
        {69, 0xFF},
        {70, 0xFF},
        {71, 0xFF},
        {72, 0xFF}},
       "",
       "dpub: the value is p - 1 or more, not in 2..p-2 of DH group 14"},
      {"DH len beyond buf",
       "dh/case01_edek",
       {{4, 401}},
       {},
       "",
       "len: 401; the library accepts 1 to 400"},
      {"failed unwrap left in a DEK record",
       "ecdh/edek_a",
       {{0, 0}, {4, 0xFFFFFFFFu}},
       {},
       "",
       "len: 4294967295 exceeds the 400-byte buf (-1: what a failed unwrap "
       "leaves)"},
      {"type-9 result with a wrong key type",
       "ecdh/ss_request",
       {{0, 9}, {4, 300}, {8, 14}, {8 + 264, 32}},
       {},
       "",
       "pub.type: 14; the fresh public key has type 15"},
      {"carried key past its buf",
       "ecdh/ss_request",
       {{12, 257}},
       {},
       "",
       "pub.len: 257 exceeds the 256-byte buf"},
      {"ECDH public KEK off the curve",
       "ecdh/kek1_pub",
       {},
       {{8 + 64, 0x00}},
       "",
       "buf: uncompressed encoding of a point not on P-256"},
      {"KEK len past buf",
       "ecdh/kek1_pub",
       {{4, 517}},
       {},
       "",
       "len: 517 exceeds the 516-byte buf"},
      {"empty DH public KEK",
       "dh/key_A_pub",
       {{4, 0}},
       {},
       "",
       "len: 0, no key"},
      {"ECDH scalar zero",
       "ecdh/kek1_priv",
       {{4, 1}},
       {{8, 0}},
       "",
       "buf: the scalar is 0, not in 1..n-1 of P-256"},
      {"ECDH scalar of the group order",
       "ecdh/kek1_priv",
       {},
       {{8, 0xFF},  {9, 0xFF},  {10, 0xFF}, {11, 0xFF}, {12, 0},    {13, 0},
        {14, 0},    {15, 0},    {16, 0xFF}, {17, 0xFF}, {18, 0xFF}, {19, 0xFF},
        {20, 0xFF}, {21, 0xFF}, {22, 0xFF}, {23, 0xFF}, {24, 0xBC}, {25, 0xE6},
        {26, 0xFA}, {27, 0xAD}, {28, 0xA7}, {29, 0x17}, {30, 0x9E}, {31, 0x84},
        {32, 0xF3}, {33, 0xB9}, {34, 0xCA}, {35, 0xC2}, {36, 0xFC}, {37, 0x63},
        {38, 0x25}, {39, 0x51}},
       "",
       "buf: the scalar is not below the order n of P-256"},
      {"RSA modulus past len",
       "rsa/key_A_pub",
       {},
       {{8, 0x01}, {9, 0x01}},
       "",
       "M: 257; the modulus runs past len (258)"},
      {"RSA modulus of another size",
       "rsa/key_A_pub",
       {},
       {{10, 0x00}},
       "",
       "modulus: 255 significant bytes; the library wraps only under a "
       "256-byte (2048-bit) "
       "modulus"},
      {"even RSA modulus",
       "rsa/key_A_pub",
       {},
       {{8 + 2 + 255, 0x00}},
       "",
       "modulus: even, no RSA modulus"},
      {"RSA modulus below every block",
       "rsa/key_A_pub",
       {},
       {{10, 0x5A}, {11, 0x55}, {12, 0x4C}, {13, 0x4A}},
       "",
       "modulus: not above the smallest RSA block (5a 55 4c 4b 00 00 ...): "
       "every wrap under it "
       "fails"},
      {"RSA private exponent past len",
       "rsa/key_A_pair",
       {},
       {{8 + 258, 0x01}, {8 + 259, 0x2C}},
       "",
       "X: 300; the private exponent runs past len (515)"},
      {"RSA private exponent of another key",
       "rsa/key_A_pair",
       {},
       {{8 + 300, 0x00}},
       "",
       "private exponent: does not undo the public exponent 65537 for this "
       "modulus"},
      {"RSA blob of no modulus",
       "rsa/key_A_pub",
       {},
       {{8, 0}, {9, 0}},
       "",
       "M: 0, no modulus"},
      {"short P-256 record of another type",
       "",
       {},
       {},
       std::string("\x0d\0\0\0\x01\0\0\0", 8) + std::string(256, '\x02'),
       "type: 13; a _kek_short holds a P-256 key (15 or 16)"},
      {"shared secret of another length",
       "",
       {},
       {},
       std::string("\x1f\0\0\0", 4) + std::string(32, 'x'),
       "len: 31; a shared secret is 32 bytes"},
      {"no record size",
       "",
       {},
       {},
       std::string(100, '\x01'),
       "size: 100 bytes is no record size (408 (_key), 524 (_kek), 264 "
       "(_kek_short) or 36 "
       "(_ss_key) bytes) and the file is not hex text"},
      {"hex text of no record",
       "",
       {},
       {},
       "0011 2233\n",
       "size: hex text of 4 bytes is no record size (408 (_key), 524 (_kek), "
       "264 "
       "(_kek_short) or 36 (_ss_key) bytes)"},
  };
  // rec.bin is overwritten for each row, so the file name in the messages stays the same.
  Scratch s;
  for (const Damage& d : table) {
    SCOPED_TRACE(d.name);
    s.write("rec.bin", damaged(d));
    const Result r = s.run({"inspect", "rec.bin"});
    EXPECT_EQ(r.status, 1);
    // Asserted before entry 0 is read. Together with "damaged: 1 error" below it pins down that
    // one fault gives one message, on stderr and in the report alike.
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_EQ(r.err_lines()[0], "zulctl: rec.bin: " + d.expected);
    EXPECT_NE(r.out.find("  error         " + d.expected + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  result        damaged: 1 error\n"),
              std::string::npos)
        << r.out;
  }
  // A file that cannot be read has no field to name, so "file" stands in the field's place,
  // followed by the system's error text. The exit status is the same as for a damaged record.
  const Result missing = s.run({"inspect", "absent.bin"});
  EXPECT_EQ(missing.status, 1);
  ASSERT_EQ(missing.err_lines().size(), 1u);
  EXPECT_EQ(missing.err_lines()[0],
            "zulctl: absent.bin: file: cannot read: No such file or directory");
}

// ---------------------------------------------------------------------------
// Round trips through files.

TEST(ZulctlRoundTrip, StoredRecordsUnwrapToTheirDeks) {
  Scratch s;
  write_stored(s, "");
  // dek.bin is written again for each case, which is why the command has --force. A case with an
  // empty DEK passes "any" for --dek-len, and the others pass the exact size of the DEK they
  // expect.
  for (const StoredCase& c : stored_cases()) {
    SCOPED_TRACE(c.title);
    const Result r =
        s.run({"unwrap", "--force", "--dek-len",
               c.dek.empty() ? "any" : std::to_string(c.dek.size()), c.scheme,
               c.kek + ".hex", c.edek + ".hex", "dek.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The hex form of an empty DEK is an empty string, which find() finds in any output, so those
    // cases are let through.
    EXPECT_EQ(r.out.find(to_hex(c.dek)) == std::string::npos || c.dek.empty(),
              true)
        << "a DEK was printed without --show-secret";
    const Bytes rec = s.read_bytes("dek.bin");
    // Type 0 marks a plain record. dek_of() then takes its length from the record itself, so the
    // comparison covers the len field as well as the bytes.
    EXPECT_EQ(get32(rec, 0), 0u);
    EXPECT_EQ(dek_of(rec), c.dek);
  }
}

TEST(ZulctlRoundTrip, GeneratedKeysWrapAndUnwrap) {
  struct Case {
    std::string scheme;
    // The order of the output operands differs by scheme: ecdh and dh write the public key first,
    // rsa writes the key pair first. |pub| and |priv| below pick the right file by name.
    std::vector<std::string> genkey;
    std::string pub, priv;
    // The type and len that the wrapped record must have. For ecdh and dh the len is that of a
    // dh_payload, 312; for rsa it is one block the size of the 2048-bit modulus, 256.
    uint32_t wrapped_type, wrapped_len;
    bool hex;
  };
  const Case table[] = {
      {"ecdh",
       {"genkey", "ecdh", "pub.kek", "priv.kek"},
       "pub.kek",
       "priv.kek",
       6,
       312,
       false},
      {"ecdh",
       {"genkey", "ecdh", "--short", "pub.kek", "priv.kek"},
       "pub.kek",
       "priv.kek",
       6,
       312,
       true},
      {"dh",
       {"genkey", "dh", "pub.kek", "priv.kek"},
       "pub.kek",
       "priv.kek",
       5,
       312,
       false},
      {"rsa",
       {"genkey", "rsa", "pair.kek", "pub.kek"},
       "pub.kek",
       "pair.kek",
       1,
       256,
       true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.scheme + (c.hex ? " (hex files)" : ""));
    Scratch s;
    const std::vector<std::string> fmt =
        c.hex ? std::vector<std::string>{"--hex"} : std::vector<std::string>{};
    // Each command reads what an earlier one wrote, so a failed step ends the test here rather
    // than causing confusing failures later. The format option is added to all four writing
    // commands.
    ASSERT_EQ(s.run(with(c.genkey, fmt)).status, 0);
    ASSERT_EQ(s.run(with({"gen-dek", "dek.key"}, fmt)).status, 0);
    const Result w =
        s.run(with({"wrap", c.scheme, c.pub, "dek.key", "edek.key"}, fmt));
    ASSERT_EQ(w.status, 0) << w.err;
    const Result u =
        s.run(with({"unwrap", c.scheme, c.priv, "edek.key", "back.key"}, fmt));
    ASSERT_EQ(u.status, 0) << u.err;
    // The JSON array is read by position below, so the order of the operands matters: 0 is the
    // plain DEK, 1 the wrapped record, 2 the DEK that came back.
    const Result i =
        s.run({"inspect", "--json", "dek.key", "edek.key", "back.key"});
    ASSERT_EQ(i.status, 0) << i.err;
    json::Value doc;
    ASSERT_TRUE(json::parse(i.out, &doc, nullptr));
    int64_t type = -1, len = -1;
    ASSERT_TRUE(doc.items()[1]["type"].as_int(&type));
    ASSERT_TRUE(doc.items()[1]["len"].as_int(&len));
    EXPECT_EQ(type, c.wrapped_type);
    EXPECT_EQ(len, c.wrapped_len);
    EXPECT_EQ(doc.items()[0]["encoding"].as_string(), c.hex ? "hex" : "binary");
    // The DEKs, printed on request only.
    const Result a = s.run({"inspect", "--show-secret", "dek.key"});
    const Result b = s.run({"inspect", "--show-secret", "back.key"});
    // Runs from the "dek" label to the end of the output; the comparison below cuts it at the
    // first newline. If the label is missing, substr() throws on npos and the test fails.
    const std::string dek_line = a.out.substr(a.out.find("  dek "));
    EXPECT_EQ(
        dek_line.substr(0, dek_line.find('\n')),
        b.out.substr(b.out.find("  dek ")).substr(0, dek_line.find('\n')));
    // Labels fill 16 columns of a report line, so the value starts at index 16, and 64 hex digits
    // there are 32 bytes of the DEK. Without --show-secret they must not turn up anywhere in the
    // output.
    EXPECT_EQ(s.run({"inspect", "dek.key"}).out.find(dek_line.substr(16, 64)),
              std::string::npos);
    for (const std::string& f : s.files()) {
      // The mask drops the file type bits and keeps the permissions. All files in the folder must
      // be readable and writable by their owner alone, public keys and hex files included.
      struct stat st;
      ASSERT_EQ(stat(s.path(f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
}

TEST(ZulctlRoundTrip, SharedSecretsAgreeInBothModes) {
  // "fresh" takes the public KEK and leaves a new public key and the secret in r9.key. "given"
  // takes that record with the private KEK and must reach the same secret, so the two commands
  // have to run in this order.
  Scratch s;
  ASSERT_EQ(s.run({"genkey", "ecdh", "pub.kek", "priv.kek"}).status, 0);
  const Result fresh =
      s.run({"derive", "fresh", "pub.kek", "r9.key", "--show-secret"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const Result given = s.run(
      {"derive", "given", "r9.key", "priv.kek", "r8.key", "--show-secret"});
  ASSERT_EQ(given.status, 0) << given.err;
  const Bytes r9 = s.read_bytes("r9.key");
  const Bytes r8 = s.read_bytes("r8.key");
  EXPECT_EQ(get32(r9, 0), 9u);
  // 300 is a 264-byte _kek_short, a 4-byte length and a 32-byte secret. A type-8 record has no key
  // in it, which leaves 4 + 32 = 36.
  EXPECT_EQ(get32(r9, 4), 300u);
  EXPECT_EQ(get32(r8, 0), 8u);
  EXPECT_EQ(get32(r8, 4), 36u);
  // With the 8-byte record header, the secret lies at bytes 276 to 307 of the type-9 record and at
  // bytes 12 to 43 of the type-8 one.
  const Bytes secret9(r9.begin() + 8 + 264 + 4, r9.begin() + 8 + 300);
  const Bytes secret8(r8.begin() + 8 + 4, r8.begin() + 8 + 36);
  EXPECT_EQ(secret9, secret8);
  EXPECT_NE(fresh.out.find("secret " + to_hex(secret9)), std::string::npos);
  EXPECT_NE(given.out.find("secret " + to_hex(secret8)), std::string::npos);

  // The stored given-key request and its secret.
  const StoredSecret stored = stored_secret();
  s.write("request.bin", stored.request);
  // Type 16 is the private ECDH KEK, the kind that "given" is run with above as well.
  s.write("ss_priv.kek", kek_record(16, stored.priv));
  const Result r =
      s.run({"derive", "given", "request.bin", "ss_priv.kek", "r8b.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  // This run has no --show-secret, so the secret may reach the output file but not the terminal.
  EXPECT_EQ(r.out.find(to_hex(stored.secret)), std::string::npos);
  const Bytes r8b = s.read_bytes("r8b.key");
  // Compared with a stored value, not with another run of the tool, so a mistake shared by both
  // modes would still show.
  EXPECT_EQ(Bytes(r8b.begin() + 12, r8b.begin() + 44), stored.secret);
}

// ---------------------------------------------------------------------------
// Refused operations and usage errors.

TEST(ZulctlErrors, RefusalsAndUsageErrorsAreOneLine) {
  Scratch s;
  write_stored(s, "");
  // A plain record of type 0 whose DEK is 80 zero bytes, one more than ECDH takes. CBC padding
  // adds at least one byte, so 79 bytes still fit the 80-byte efek of a dh_payload64, while 80
  // would need 96.
  Bytes plain(408, 0);
  put32(&plain, 4, 80);
  s.write("dek80.key", plain);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // 1 when the command line is well formed but the operation is refused or fails, 2 when the
    // command line itself is wrong.
    int status;
    std::string line;  // the whole stderr line
    // An output file that must not exist after the command, or "" where there is nothing to look
    // for.
    std::string not_written;
  };
  // Some rows hold more than one fault, and the line shows which is reported first. The first row
  // gives a private KEK and also the 80-byte DEK, and the KEK is the one named. The last row runs
  // without the emulated driver, so the device path is really opened.
  const Case table[] = {
      {"private KEK given for a wrap",
       {"wrap", "ecdh", "ecdh/kek1_priv.hex", "dek80.key", "o"},
       1,
       "zulctl: ecdh/kek1_priv.hex: type: 16 (KEK_TYPE_ECDH256_PRIV) is not a "
       "public ECDH KEK (15)",
       "o"},
      {"DEK too long for ECDH",
       {"wrap", "ecdh", "ecdh/kek1_pub.hex", "dek80.key", "o"},
       1,
       "zulctl: dek80.key: len: 80; ECDH wraps DEKs of 1 to 79 bytes",
       "o"},
      {"public KEK given for an unwrap",
       {"unwrap", "ecdh", "ecdh/kek1_pub.hex", "ecdh/edek_a.hex", "o"},
       1,
       "zulctl: ecdh/kek1_pub.hex: type: 15 (KEK_TYPE_ECDH256_PUB) is not a "
       "private ECDH KEK (16)",
       "o"},
      {"record of another scheme",
       {"unwrap", "dh", "dh/key_A_priv.hex", "ecdh/edek_a.hex", "o"},
       1,
       "zulctl: ecdh/edek_a.hex: type: 6; a DH-wrapped DEK has type 5",
       "o"},
      // edek_b is wrapped under kek1; kek2 fails its padding check (a random
      // key would pass it about once in 256 tries).
      {"another private KEK",
       {"unwrap", "ecdh", "ecdh/kek2_priv.hex", "ecdh/edek_b.hex", "o"},
       1,
       "zulctl: ecdh/edek_b.hex: efek: does not unwrap with this private KEK "
       "(another KEK, or damaged)",
       "o"},
      {"RSA public key for an unwrap",
       {"unwrap", "rsa", "rsa/key_A_pub.hex", "rsa/case01_edek.hex", "o"},
       1,
       "zulctl: rsa/key_A_pub.hex: len: 258: an rsa_pubkey, where an "
       "rsa_keypair is needed",
       "o"},
      {"request is not a wrapped DEK",
       {"unwrap", "ecdh", "ecdh/kek1_priv.hex", "ecdh/ss_request.hex", "o"},
       1,
       "zulctl: ecdh/ss_request.hex: len: 264: a shared-secret request, not a "
       "wrapped DEK",
       "o"},
      {"KEK file of the wrong record kind",
       {"wrap", "dh", "ecdh/edek_a.hex", "dek80.key", "o"},
       1,
       "zulctl: ecdh/edek_a.hex: size: a 408-byte _key record, where a "
       "524-byte _kek (or 264-byte "
       "_kek_short) is wanted",
       "o"},
      {"rewrap of an RSA record",
       {"rewrap", "rsa/case01_edek.hex", "o"},
       1,
       "zulctl: rsa/case01_edek.hex: type: 1; rewrap takes a record wrapped "
       "under a public KEK: 6 "
       "(ECDH) or 5 (DH)",
       "o"},
      {"unknown command",
       {"frobnicate"},
       2,
       "zulctl: unknown command 'frobnicate' (see 'zulctl --help')",
       ""},
      {"unknown scheme",
       {"wrap", "aes", "a", "b", "c"},
       2,
       "zulctl: wrap: unknown scheme 'aes' (ecdh, dh or rsa) (see 'zulctl wrap "
       "--help')",
       ""},
      {"missing operand",
       {"unwrap", "ecdh", "a"},
       2,
       "zulctl: unwrap: missing operand: zulctl unwrap ecdh|dh|rsa KEK EDEK "
       "OUT (see 'zulctl "
       "unwrap --help')",
       ""},
      {"unknown option",
       {"inspect", "--colour", "x"},
       2,
       "zulctl: inspect: unknown option '--colour' (see 'zulctl inspect "
       "--help')",
       ""},
      {"option without its value",
       {"avail", "--persona"},
       2,
       "zulctl: avail: option '--persona' needs a value (see 'zulctl avail "
       "--help')",
       ""},
      {"unknown KEK type",
       {"get-kek", "12", "o"},
       2,
       "zulctl: get-kek: unknown KEK type '12' (13 to 16, or dh-pub, dh-priv, "
       "ecdh-pub, "
       "ecdh-priv) (see 'zulctl get-kek --help')",
       "o"},
      {"RSA key of more bits than a record holds",
       {"genkey", "rsa", "--bits", "4096", "o"},
       2,
       "zulctl: genkey: --bits takes 512 to 2048, not '4096' (see 'zulctl "
       "genkey --help')",
       "o"},
      {"no key device",
       {"avail"},
       1,
       "zulctl: /dev/dek_req: cannot open the key device for persona 0: No "
       "such file or directory",
       ""},
  };
  // One scratch folder serves all rows: since none may leave "o" behind, a file found by one row
  // cannot stem from an earlier one.
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const Result r = s.run(c.args);
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_EQ(r.err_lines()[0], c.line);
    if (!c.not_written.empty()) {
      EXPECT_FALSE(s.exists(c.not_written));
    }
  }
  // Nothing but what the table's commands read was left behind.
  for (const std::string& f : s.files())
    EXPECT_EQ(f.find(".XXXXXX"), std::string::npos);
}

TEST(ZulctlHelp, EveryCommandHasHelp) {
  Scratch s;
  const std::string commands[] = {
      "gen-dek", "genkey",  "wrap",        "unwrap",        "derive", "inspect",
      "avail",   "get-kek", "kernel-wrap", "kernel-unwrap", "rewrap", "batch"};
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    // Help can be asked for in two ways, "zulctl wrap --help" and "zulctl help wrap", and both
    // must give the usage text on stdout with status 0.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c, "--help"},
          std::vector<std::string>{"help", c}}) {
      const Result r = s.run(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      // 14 is the length of "Usage: zulctl ", so this compares the start of the output up to the
      // end of the command name.
      EXPECT_EQ(r.out.compare(0, 14 + c.size(), "Usage: zulctl " + c), 0)
          << r.out;
    }
  }
  const Result top = s.run({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const std::string& c : commands) {
    // The newline, the two spaces and the space after the name tie the match to a whole entry.
    // Otherwise "wrap" would be found inside "unwrap" or "kernel-wrap".
    EXPECT_NE(top.out.find("\n  " + c + " "), std::string::npos) << c;
  }
  // Running with no arguments is a usage error, unlike asking for --help.
  const Result none = s.run({});
  EXPECT_EQ(none.status, 2);
}

// ---------------------------------------------------------------------------
// The key device, through the emulated driver. Its keys live in the
// process, so each scenario is one batch run.

TEST(ZulctlDevice, RewrapMovesAPublicKekRecordToTheKernel) {
  // Scheme name, type of its public KEK and type of its private KEK.
  const char* schemes[][3] = {{"ecdh", "15", "16"}, {"dh", "13", "14"}};
  for (const auto& sc : schemes) {
    SCOPED_TRACE(sc[0]);
    Scratch s;
    // The order matters: the in-place rewrap comes last because it replaces edek.key, and rewrap
    // takes records of type 5 or 6, not the kernel's own type. The "#" text on the get-kek line
    // also checks that batch skips a trailing comment.
    s.write("steps",
            std::string("avail\n") +  //
                "get-kek " + sc[1] + " pub.kek   # the persona's public KEK\n" +
                "gen-dek dek.key\n" +                              //
                "wrap " + sc[0] + " pub.kek dek.key edek.key\n" +  //
                "rewrap edek.key kernel.key\n" +                   //
                "kernel-unwrap kernel.key back.key\n" +            //
                "rewrap edek.key\n");                              // in place
    // The second argument turns on the emulated driver. A single process has to run all the steps,
    // or the persona's keys would be gone before the rewrap.
    const Result r = s.run({"batch", "steps"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // This text comes from the avail step, which must list the private KEK type as present.
    EXPECT_NE(r.out.find("  " + std::string(sc[2]) + " KEK_TYPE_"),
              std::string::npos);
    EXPECT_EQ(dek_of(s.read_bytes("back.key")),
              dek_of(s.read_bytes("dek.key")));
    const Bytes kernel = s.read_bytes("kernel.key");
    const Bytes in_place = s.read_bytes("edek.key");
    EXPECT_EQ(get32(kernel, 0), 2u);  // the emulated driver's type
    EXPECT_EQ(get32(in_place, 0), 2u);
    EXPECT_NE(kernel, in_place);  // a fresh nonce each time
    // The exact list also shows that neither rewrap left a temporary file behind.
    EXPECT_EQ(s.files(),
              (std::vector<std::string>{"back.key", "dek.key", "edek.key",
                                        "kernel.key", "pub.kek", "steps"}));
  }
}

TEST(ZulctlDevice, RewrapWritesNothingUnlessTheRoundTripHolds) {
  Scratch s;
  write_stored(s, "ecdh/");
  // This pair is made outside the device, so the persona holds no private key for it and cannot
  // unwrap what is wrapped under other_pub.kek.
  ASSERT_EQ(s.run({"genkey", "ecdh", "other_pub.kek", "other_priv.kek"}).status,
            0);
  ASSERT_EQ(s.run({"gen-dek", "dek.key"}).status, 0);
  ASSERT_EQ(
      s.run({"wrap", "ecdh", "other_pub.kek", "dek.key", "foreign.key"}).status,
      0);
  Bytes broken = stored_records().at("ecdh/edek_a");
  put32(&broken, 8, 300);
  s.write("broken.key", broken);
  // Kept from before any rewrap, to show later that neither a failed rewrap to another file nor
  // one in place has changed the input.
  const std::string foreign = s.read("foreign.key");
  struct Case {
    std::string name;
    std::string input;
    // Compared as a prefix: the foreign row fixes the file and the field but leaves the wording
    // after "efek: " open.
    std::string line_start;
  };
  const Case table[] = {
      {"wrapped under another public KEK", "foreign.key",
       "zulctl: foreign.key: efek: "},
      {"damaged record", "broken.key",
       "zulctl: broken.key: efek_len: 300 exceeds the 48-byte efek field"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const Result r = s.run({"rewrap", c.input, "out.key"}, true);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
    EXPECT_EQ(r.err_lines()[0].compare(0, c.line_start.size(), c.line_start), 0)
        << r.err_lines()[0];
    EXPECT_FALSE(s.exists("out.key"));
  }
  EXPECT_EQ(s.read("foreign.key"), foreign);
  // In place: the record stays as it was.
  EXPECT_EQ(s.run({"rewrap", "foreign.key"}, true).status, 1);
  EXPECT_EQ(s.read("foreign.key"), foreign);
}

TEST(ZulctlDevice, KernelWrapAndBatchErrors) {
  Scratch s;
  s.write("steps",
          "gen-dek dek.key\n"
          "kernel-wrap dek.key k.key\n"
          "kernel-unwrap k.key back.key --show-secret\n"
          "kernel-unwrap --persona 7 k.key other.key\n"
          "gen-dek never.key\n");
  // "-" makes batch read its steps from standard input, which is the third argument here. The
  // steps file itself is just where the test keeps the text.
  const Result r = s.run({"batch", "-"}, true, s.read("steps"));
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
  // Errors in a batch carry the input's name and the line number: "-:4:" is the fourth line of
  // standard input, the one with persona 7.
  const std::string start = "zulctl: -:4: k.key: persona 7 does not exist";
  EXPECT_EQ(r.err_lines()[0].compare(0, start.size(), start), 0) << r.err;
  // The steps before the failing one keep their results, so back.key is there to compare.
  EXPECT_EQ(dek_of(s.read_bytes("back.key")), dek_of(s.read_bytes("dek.key")));
  EXPECT_NE(r.out.find("dek " + to_hex(dek_of(s.read_bytes("dek.key")))),
            std::string::npos);
  EXPECT_FALSE(s.exists("other.key"));
  EXPECT_FALSE(s.exists("never.key"));
}

}  // namespace
}  // namespace zulctl_test
