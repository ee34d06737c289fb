// SPDX-License-Identifier: Apache-2.0
//
// docs/formats.md against the code: its layout tables against the header's
// structures, its type-code table against the constants, and its worked
// examples against zulctl inspect and against the library's own
// operations.

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/dek_ioctl.h"
#include "harness.h"
#include "support/bytes.h"
#include "support/json.h"
#include "zul_crypto.h"

namespace zulctl_test {
namespace {

namespace json = zul_test::json;

// Reads the document again on each call and splits it at newlines. Blank lines stay in the result
// as empty strings, because doc_layouts relies on them to find where a table ends.
std::vector<std::string> doc_lines() {
  std::vector<std::string> lines;
  std::istringstream in(read_text_file(ZULCTL_FORMATS_DOC));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Splits one Markdown table row into trimmed cells. A cell is stored when its closing bar is
// reached, so text after the last bar is dropped: "| 0 | 4 | type |" gives "0", "4" and "type".
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cell;
  // Starts at 1 to step over the row's leading bar, which would otherwise yield an empty first
  // cell and shift every column.
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|') {
      const size_t b = cell.find_first_not_of(' ');
      const size_t e = cell.find_last_not_of(' ');
      // A cell that is blank or all spaces has no first non-space character; it is kept as an
      // empty string so that later columns hold their index.
      out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Layout tables.

struct Row {
  // One member of a structure: its name as the code spells it, then its offset and size in bytes.
  // All three take part in the comparison, so a renamed member fails just as a moved one does.
  std::string field;
  size_t offset;
  size_t size;
  bool operator==(const Row& o) const {
    return field == o.field && offset == o.offset && size == o.size;
  }
};

// Lets gtest print a mismatching row readably, for example "id @32 +4", instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.field << " @" << r.offset << " +" << r.size;
}

// "#### Layout: NAME" -> its rows.
std::map<std::string, std::vector<Row>> doc_layouts() {
  // Keyed by the exact text after the heading, suffixes such as " (32-bit)" included, so the
  // headings must match the names in the test's expected map.
  std::map<std::string, std::vector<Row>> out;
  const std::vector<std::string> lines = doc_lines();
  const std::string head = "#### Layout: ";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, head.size(), head) != 0) continue;
    std::vector<Row>& rows = out[lines[i].substr(head.size())];
    size_t j = i + 1;
    while (j < lines.size() && lines[j].empty()) ++j;
    // The two lines skipped are the table's column titles and its separator row. The table ends at
    // the first line that is empty or does not start with a bar.
    for (j += 2; j < lines.size() && !lines[j].empty() && lines[j][0] == '|';
         ++j) {
      const std::vector<std::string> c = cells(lines[j]);
      EXPECT_GE(c.size(), 3u) << lines[j];
      // EXPECT_GE only records the failure and goes on, so a short row is skipped here before its
      // cells are indexed.
      if (c.size() < 3) continue;
      // The document's columns run offset, size, field, while Row starts with the field: "| 32 | 4
      // | id |" becomes {id, 32, 4}.
      rows.push_back({c[2], std::stoul(c[0]), std::stoul(c[1])});
    }
  }
  return out;
}

// A type and a member name, which cannot be parenthesised.
// clang-format off
#define ROW(type, field) \
  Row{#field, offsetof(type, field), sizeof(static_cast<type*>(nullptr)->field)}  // NOLINT(bugprone-macro-parentheses)
// clang-format on

TEST(FormatsDoc, LayoutTablesMatchTheStructures) {
  // A literal 4 rather than sizeof(void*), so the two 32-bit tables are checked on a 64-bit build
  // too. With reserved at 16 and six _kek's of 524 bytes, _ZUL_CRYPTO ends at 16 + 3144 = 3160.
  const size_t ptr32 = 4;
  // Each layout name maps to its rows in declaration order and the size of the whole structure.
  // For the structures outside the 32-bit entries, the numbers come from the compiler, so a
  // changed header makes the document fail until its table follows.
  const std::map<std::string, std::pair<std::vector<Row>, size_t>> expected = {
      {"_key",
       {{ROW(_key, type), ROW(_key, len), ROW(_key, buf)}, sizeof(_key)}},
      {"_kek",
       {{ROW(_kek, type), ROW(_kek, len), ROW(_kek, buf)}, sizeof(_kek)}},
      {"_kek_short",
       {{ROW(_kek_short, type), ROW(_kek_short, len), ROW(_kek_short, buf)},
        sizeof(_kek_short)}},
      {"_ss_key", {{ROW(_ss_key, len), ROW(_ss_key, buf)}, sizeof(_ss_key)}},
      {"dh_payload",
       {{ROW(dh_payload, efek_len), ROW(dh_payload, dpub_len),
         ROW(dh_payload, efek), ROW(dh_payload, dpub)},
        sizeof(dh_payload)}},
      {"dh_payload64",
       {{ROW(dh_payload64, efek_len), ROW(dh_payload64, dpub_len),
         ROW(dh_payload64, efek), ROW(dh_payload64, dpub)},
        sizeof(dh_payload64)}},
      {"dek_arg_get_kek",
       {{ROW(zul::dek_arg_get_kek, userid), ROW(zul::dek_arg_get_kek, kek_type),
         ROW(zul::dek_arg_get_kek, kek)},
        sizeof(zul::dek_arg_get_kek)}},
      {"dek_arg_crypt_dek",
       {{ROW(zul::dek_arg_crypt_dek, userid), ROW(zul::dek_arg_crypt_dek, dek),
         ROW(zul::dek_arg_crypt_dek, edek)},
        sizeof(zul::dek_arg_crypt_dek)}},
      {"dek_arg_is_kek_avail",
       {{ROW(zul::dek_arg_is_kek_avail, userid),
         ROW(zul::dek_arg_is_kek_avail, kek_type),
         ROW(zul::dek_arg_is_kek_avail, avail)},
        sizeof(zul::dek_arg_is_kek_avail)}},
      // The 32-bit layouts, by the header's own rules (name[32], int32_t,
      // then pointers; userid, fd, flags, a pointer, six _kek's room).
      {"_crypto_ops (32-bit)",
       {{{"name", 0, 32},
         {"id", 32, 4},
         {"encryptDEK", 36, ptr32},
         {"decryptEDEK", 40, ptr32},
         {"deriveSS", 44, ptr32}},
        48}},
      {"_ZUL_CRYPTO (32-bit)",
       {{{"userid", 0, 4},
         {"fd", 4, 4},
         {"flags", 8, 4},
         {"ops", 12, ptr32},
         {"reserved", 16, 6 * sizeof(_kek)}},
        3160}},
  };
  const auto doc = doc_layouts();
  // Together with the lookup of each name below, equal counts mean that neither side has a table
  // the other lacks.
  EXPECT_EQ(doc.size(), expected.size());
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    ASSERT_EQ(doc.count(name), 1u) << "no layout table";
    EXPECT_EQ(doc.at(name), want.first);
    const Row& last = doc.at(name).back();
    // Catches a member left off the end of both lists, or padding at the tail: deriveSS at 44 with
    // 4 bytes must reach the stated 48.
    EXPECT_EQ(last.offset + last.size, want.second)
        << "the rows do not end at the size";
  }
  // The real structures can confirm the hand-written 32-bit numbers only where pointers are four
  // bytes wide.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(sizeof(_crypto_ops), 48u);
    EXPECT_EQ(offsetof(_crypto_ops, deriveSS), 44u);
    EXPECT_EQ(offsetof(_ZUL_CRYPTO, reserved), 16u);
    EXPECT_EQ(sizeof(_ZUL_CRYPTO), 3160u);
  }
}

// Collects the document's name and number pairs and compares the two maps whole, so a missing,
// extra or misnumbered code fails. A new type constant has to be added both here and to the
// document.
TEST(FormatsDoc, TypeCodeTableMatchesTheConstants) {
  const std::map<std::string, uint32_t> constants = {
      {"DEK_TYPE_PLAIN", DEK_TYPE_PLAIN},
      {"DEK_TYPE_RSA_ENC", DEK_TYPE_RSA_ENC},
      {"DEK_TYPE_DH_ENC", DEK_TYPE_DH_ENC},
      {"DEK_TYPE_ECDH256_ENC", DEK_TYPE_ECDH256_ENC},
      {"DEK_TYPE_SS_REQUEST", DEK_TYPE_SS_REQUEST},
      {"DEK_TYPE_SS", DEK_TYPE_SS},
      {"DEK_TYPE_SS_WITH_PUB", DEK_TYPE_SS_WITH_PUB},
      {"KEK_TYPE_DH_PUB", KEK_TYPE_DH_PUB},
      {"KEK_TYPE_DH_PRIV", KEK_TYPE_DH_PRIV},
      {"KEK_TYPE_ECDH256_PUB", KEK_TYPE_ECDH256_PUB},
      {"KEK_TYPE_ECDH256_PRIV", KEK_TYPE_ECDH256_PRIV},
  };
  std::map<std::string, uint32_t> doc;
  for (const std::string& line : doc_lines()) {
    // Only rows whose first cell opens with a backquote are considered; the "_TYPE_" test below
    // then drops rows of other tables that quote something else.
    if (line.compare(0, 3, "| `") != 0) continue;
    const std::vector<std::string> c = cells(line);
    if (c.size() < 2 || c[0].size() < 3 ||
        c[0].find("_TYPE_") == std::string::npos)
      continue;
    // Cuts off the backquotes on both sides of the name, leaving the bare constant.
    doc[c[0].substr(1, c[0].size() - 2)] =
        static_cast<uint32_t>(std::stoul(c[1]));
  }
  EXPECT_EQ(doc, constants);
}

// ---------------------------------------------------------------------------
// Worked examples.

struct Example {
  // The "key: value" lines of an example. Some describe the record (name, record, type, form);
  // others, such as unwraps-with or pairs-with, name another example that it is tested against.
  std::map<std::string, std::string> keys;
  // The full record, as long as its structure, with zeros wherever the dump shows no row.
  Bytes bytes;
};

size_t record_size(const std::string& kind) {
  if (kind == "_key") return sizeof(_key);
  if (kind == "_kek") return sizeof(_kek);
  if (kind == "_kek_short") return sizeof(_kek_short);
  if (kind == "_ss_key") return sizeof(_ss_key);
  ADD_FAILURE() << "unknown record kind " << kind;
  return 0;
}

// Parses each fenced zul-example block in two steps: its lines are gathered first, and the record
// is filled afterwards, because the buffer's length depends on the "record" key, which may stand
// anywhere in the block.
std::map<std::string, Example> doc_examples() {
  std::map<std::string, Example> out;
  const std::vector<std::string> lines = doc_lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "```zul-example") continue;
    Example ex;
    std::vector<std::pair<size_t, Bytes>> dump;
    // Shares the outer loop's index, so that loop resumes after the closing fence and does not
    // scan the block again.
    for (++i; i < lines.size() && lines[i] != "```"; ++i) {
      const std::string& l = lines[i];
      // "OOOO  hh hh ...", or "key: value".
      const bool dump_line =
          l.size() > 6 && l.compare(4, 2, "  ") == 0 &&
          std::all_of(l.begin(), l.begin() + 4, [](char c) {
            return isxdigit(static_cast<unsigned char>(c)) != 0;
          });
      if (!dump_line) {
        // Splits at the first ": " only, so a value may contain that pair of characters itself.
        const size_t colon = l.find(": ");
        EXPECT_NE(colon, std::string::npos) << l;
        if (colon != std::string::npos)
          ex.keys[l.substr(0, colon)] = l.substr(colon + 2);
        continue;
      }
      // Dump offsets are hexadecimal: a row labelled 0010 starts at byte 16.
      const size_t offset = std::stoul(l.substr(0, 4), nullptr, 16);
      Bytes row;
      EXPECT_TRUE(zul_test::decode_hex(
          [&] {
            std::string h;
            for (char c : l.substr(6)) {
              if (c != ' ') h += c;
            }
            return h;
          }(),
          &row))
          << l;
      EXPECT_EQ(offset % 16, 0u) << l;
      dump.emplace_back(offset, row);
    }
    const std::string name = ex.keys["name"];
    // Zero-filled at the structure's size, so a dump may leave out rows of zeros: rows 0000 and
    // 0020 alone leave bytes 16 to 31 zero.
    ex.bytes.assign(record_size(ex.keys["record"]), 0);
    size_t previous = 0;
    for (const auto& [offset, row] : dump) {
      EXPECT_TRUE(offset >= previous) << name << ": offsets out of order";
      // The next row may start here or later. A gap is accepted as omitted zeros, but a repeated
      // or overlapping row is reported.
      previous = offset + 16;
      EXPECT_LE(offset + row.size(), ex.bytes.size()) << name;
      // Whole rows of 16 bytes, but for the last row of the record.
      EXPECT_TRUE(row.size() == 16 || offset + row.size() == ex.bytes.size())
          << name << " at " << offset;
      // The bound is tested again because the EXPECT above does not stop the loop, and the copy
      // must stay inside the record.
      if (offset + row.size() <= ex.bytes.size()) {
        std::copy(row.begin(), row.end(),
                  ex.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      }
    }
    EXPECT_EQ(out.count(name), 0u) << "two examples named " << name;
    out[name] = ex;
  }
  return out;
}

// Copies the bytes into a real T instead of casting the vector's storage, which also gives callers
// a modifiable record for the library functions that take non-const pointers.
template <typename T>
T as(const Bytes& b) {
  T t;
  EXPECT_EQ(b.size(), sizeof(T));
  memcpy(&t, b.data(), sizeof(T));
  return t;
}

// The bytes of a DEK as its len states them, capped at DEK_MAXLEN so that a wrong len cannot
// stretch the range.
Bytes dek_bytes(const _key& k) {
  return Bytes(k.buf, k.buf + std::min<uint32_t>(k.len, DEK_MAXLEN));
}

// Writes each example to a file, inspects them all in one command and compares the JSON report
// with the keys written in the document.
TEST(FormatsDoc, ExamplesAreWhatZulctlInspectReports) {
  const auto examples = doc_examples();
  ASSERT_FALSE(examples.empty());
  Scratch s;
  std::vector<std::string> args = {"inspect", "--json"};
  for (const auto& [name, ex] : examples) {
    s.write(name + ".bin", ex.bytes);
    args.push_back(name + ".bin");
  }
  const Result r = s.run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  json::Value doc;
  ASSERT_TRUE(json::parse(r.out, &doc, nullptr));
  ASSERT_EQ(doc.items().size(), examples.size());
  std::set<std::string> types, forms;
  size_t i = 0;
  for (const auto& [name, ex] : examples) {
    SCOPED_TRACE(name);
    // Reports are matched by position: the arguments were added in the map's name order, and this
    // loop walks the same map.
    const json::Value& v = doc.items()[i++];
    EXPECT_EQ(v["file"].as_string(), name + ".bin");
    EXPECT_TRUE(v["ok"].as_bool()) << r.out;
    EXPECT_TRUE(v["warnings"].items().empty());
    EXPECT_EQ(v["record"].as_string(), ex.keys.at("record"));
    const std::string& type = ex.keys.at("type");
    // A type written as a number is a code without a constant's name; the report must then give
    // that number and a null type_name.
    if (isdigit(static_cast<unsigned char>(type[0]))) {
      int64_t t = -1;
      EXPECT_TRUE(v["type"].as_int(&t));
      EXPECT_EQ(std::to_string(t), type);
      EXPECT_TRUE(v["type_name"].is_null());
    } else {
      EXPECT_EQ(v["type_name"].as_string(), type);
    }
    types.insert(type);
    if (ex.keys.count("form")) {
      EXPECT_EQ(v["form"].as_string(), ex.keys.at("form"));
      forms.insert(ex.keys.at("record") + " " + type + " " +
                   ex.keys.at("form"));
    } else {
      EXPECT_TRUE(v["form"].is_null());
    }
  }
  // One example of every type code and every form.
  EXPECT_EQ(types,
            (std::set<std::string>{
                "0", "DEK_TYPE_PLAIN", "DEK_TYPE_RSA_ENC", "DEK_TYPE_DH_ENC",
                "DEK_TYPE_ECDH256_ENC", "DEK_TYPE_SS_REQUEST", "DEK_TYPE_SS",
                "DEK_TYPE_SS_WITH_PUB", "KEK_TYPE_DH_PUB", "KEK_TYPE_DH_PRIV",
                "KEK_TYPE_ECDH256_PUB", "KEK_TYPE_ECDH256_PRIV"}));
  // An exact set: a form that loses its only example fails, and so does an example of a form not
  // listed here. Each entry joins record, type and form with spaces.
  EXPECT_EQ(
      forms,
      (std::set<std::string>{
          "_kek 0 rsa_keypair", "_kek 0 rsa_pubkey",
          "_key DEK_TYPE_RSA_ENC RSA block", "_key DEK_TYPE_DH_ENC dh_payload",
          "_key DEK_TYPE_ECDH256_ENC dh_payload",
          "_key DEK_TYPE_ECDH256_ENC dh_payload64",
          "_key DEK_TYPE_ECDH256_ENC _kek_short", "_key DEK_TYPE_SS _ss_key",
          "_key DEK_TYPE_SS_WITH_PUB _kek_short + _ss_key"}));
}

// Runs the library on the examples to prove the relations they claim. One example may carry
// several relation keys, and each is tested by its own block.
TEST(FormatsDoc, ExamplesHoldWhatTheySayWithTheLibrary) {
  const auto examples = doc_examples();
  auto get = [&](const std::string& name) -> const Example& {
    // Static because the lambda returns a reference, which has to outlive the call when the name
    // is not found.
    static const Example none;
    EXPECT_EQ(examples.count(name), 1u) << "no example " << name;
    return examples.count(name) ? examples.at(name) : none;
  };
  size_t relations = 0;
  for (const auto& [name, ex] : examples) {
    SCOPED_TRACE(name);
    const auto& k = ex.keys;
    if (k.count("unwraps-with")) {
      ++relations;
      _key edek = as<_key>(ex.bytes);
      _kek kek = as<_kek>(get(k.at("unwraps-with")).bytes);
      _key dek{};
      // Stays -1 for a type that none of the three branches handles, so such an example fails
      // instead of passing untested.
      int r = -1;
      if (edek.type == DEK_TYPE_ECDH256_ENC)
        r = ecdh_decryptEDEK(&edek, &dek, &kek);
      if (edek.type == DEK_TYPE_DH_ENC) r = dh_decryptEDEK(&edek, &dek, &kek);
      if (edek.type == DEK_TYPE_RSA_ENC)
        r = rsa_decryptByPair(&edek, &dek, &kek);
      EXPECT_EQ(r, 0);
      EXPECT_EQ(dek.type, DEK_TYPE_PLAIN);
      EXPECT_EQ(zul_test::to_hex(dek_bytes(dek)), k.at("dek"));
    }
    if (k.count("pairs-with")) {
      ++relations;
      _kek pub = as<_kek>(ex.bytes);
      _kek priv = as<_kek>(get(k.at("pairs-with")).bytes);
      // Neither record holds a wrapped DEK, so the pair is proved by a round trip: a new DEK is
      // wrapped under this public key and must unwrap under the named private one.
      _key dek{}, edek{}, back{};
      ASSERT_EQ(generate_dek(&dek), 0);
      if (pub.type == KEK_TYPE_ECDH256_PUB) {
        ASSERT_EQ(ecdh_encryptDEK(&dek, &edek, &pub), 0);
        ASSERT_EQ(ecdh_decryptEDEK(&edek, &back, &priv), 0);
      } else {
        ASSERT_EQ(dh_encryptDEK(&dek, &edek, &pub), 0);
        ASSERT_EQ(dh_decryptEDEK(&edek, &back, &priv), 0);
      }
      EXPECT_EQ(dek_bytes(back), dek_bytes(dek));
    }
    if (k.count("secret")) {
      ++relations;
      const _key rec = as<_key>(ex.bytes);
      std::string secret;
      // The 4 skips the len field at the start of _ss_key. In a DEK_TYPE_SS_WITH_PUB record a
      // _kek_short comes first, so the secret lies sizeof(_kek_short) further on.
      if (rec.type == DEK_TYPE_SS)
        secret = zul_test::to_hex(rec.buf + 4, SS_KEY_LEN);
      if (rec.type == DEK_TYPE_SS_WITH_PUB) {
        secret = zul_test::to_hex(rec.buf + sizeof(_kek_short) + 4, SS_KEY_LEN);
      }
      if (rec.type == DEK_TYPE_SS || rec.type == DEK_TYPE_SS_WITH_PUB) {
        EXPECT_EQ(secret, k.at("secret"));
      }
    }
    if (k.count("derives-with")) {
      ++relations;
      _key request = as<_key>(ex.bytes);
      _kek kek = as<_kek>(get(k.at("derives-with")).bytes);
      _key result{};
      if (request.type == DEK_TYPE_SS_WITH_PUB) {
        // The peer's side of a fresh-pair result: its public key as a
        // type-6 request.
        _key given{};
        given.type = DEK_TYPE_ECDH256_ENC;
        given.len = sizeof(_kek_short);
        memcpy(given.buf, request.buf, sizeof(_kek_short));
        ASSERT_EQ(ecdh_deriveSS(&given, &result, &kek), 0);
        EXPECT_EQ(zul_test::to_hex(result.buf + 4, SS_KEY_LEN), k.at("secret"));
      } else if (request.type == DEK_TYPE_SS_REQUEST) {
        // The result carries a fresh public key and its secret, so there is no fixed text to
        // compare with. The test instead derives from the other side, through the private key that
        // this KEK's pairs-with names, and expects both secrets to agree.
        ASSERT_EQ(ecdh_deriveSS(&request, &result, &kek), 0);
        EXPECT_EQ(result.type, DEK_TYPE_SS_WITH_PUB);
        // The holder of the private half agrees on the same secret.
        _kek priv = as<_kek>(
            get(get(k.at("derives-with")).keys.at("pairs-with")).bytes);
        _key given{}, other{};
        given.type = DEK_TYPE_ECDH256_ENC;
        given.len = sizeof(_kek_short);
        memcpy(given.buf, result.buf, sizeof(_kek_short));
        ASSERT_EQ(ecdh_deriveSS(&given, &other, &priv), 0);
        EXPECT_EQ(
            zul_test::to_hex(other.buf + 4, SS_KEY_LEN),
            zul_test::to_hex(result.buf + sizeof(_kek_short) + 4, SS_KEY_LEN));
      } else {
        // Here the example itself holds the peer's public key, and the named KEK gives the plain
        // secret, without a public key in front.
        ASSERT_EQ(ecdh_deriveSS(&request, &result, &kek), 0);
        EXPECT_EQ(result.type, DEK_TYPE_SS);
        EXPECT_EQ(result.len, sizeof(_ss_key));
        EXPECT_EQ(zul_test::to_hex(result.buf + 4, SS_KEY_LEN), k.at("secret"));
      }
    }
    if (k.count("public-key")) {
      ++relations;
      _kek pair = as<_kek>(ex.bytes);
      _kek pub{};
      pub.len = KEK_MAXLEN;
      rsa_getPublicKey(&pair, &pub);
      const Bytes want = get(k.at("public-key")).bytes;
      // Compares the whole record, not just the key: pub starts zeroed, so type, len and the
      // unused tail must also equal the documented example.
      EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&pub),
                      reinterpret_cast<uint8_t*>(&pub) + sizeof pub),
                want);
    }
  }
  // Guards against an empty pass: if relation keys were renamed or lost from the document, the
  // blocks above would be skipped without a failure.
  EXPECT_GE(relations, 12u);
}

}  // namespace
}  // namespace zulctl_test
