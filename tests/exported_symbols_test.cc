// SPDX-License-Identifier: Apache-2.0
// The shared library's dynamic symbol table is the contract callers bind
// to: it must hold exactly these symbols, with these kinds, and nothing
// else. And the library keeps no mutable global state but the singleton's
// pointer: no symbol of its own lies in memory that stays writable after
// loading (outside the part made read-only after relocation). The tables
// are read straight from the ELF file, so the checks work for 32- and
// 64-bit builds alike.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Symbol {
  std::string kind;  // "FUNC" or "OBJECT"
  uint64_t value;
};

using SymbolTable = std::map<std::string, Symbol>;

template <typename Ehdr, typename Shdr, typename Sym,
          unsigned char (*Type)(unsigned char),
          unsigned char (*Bind)(unsigned char)>
bool read_dynsym(const std::vector<char>& file, SymbolTable* out) {
  if (file.size() < sizeof(Ehdr)) return false;
  Ehdr eh;
  memcpy(&eh, file.data(), sizeof(eh));
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) ||
      eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * sizeof(Shdr) >
          file.size()) {
    return false;
  }
  std::vector<Shdr> sections(eh.e_shnum);
  memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Shdr));
  for (const Shdr& sh : sections) {
    if (sh.sh_type != SHT_DYNSYM) continue;
    if (sh.sh_link >= sections.size()) return false;
    const Shdr& strtab = sections[sh.sh_link];
    if (sh.sh_offset + sh.sh_size > file.size() ||
        strtab.sh_offset + strtab.sh_size > file.size() ||
        strtab.sh_size == 0) {
      return false;
    }
    const char* names = file.data() + strtab.sh_offset;
    for (uint64_t off = 0; off + sizeof(Sym) <= sh.sh_size;
         off += sizeof(Sym)) {
      Sym s;
      memcpy(&s, file.data() + sh.sh_offset + off, sizeof(s));
      if (s.st_shndx == SHN_UNDEF || s.st_name >= strtab.sh_size) continue;
      const unsigned char bind = Bind(s.st_info);
      if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
      const unsigned char type = Type(s.st_info);
      const char* kind = type == STT_FUNC     ? "FUNC"
                         : type == STT_OBJECT ? "OBJECT"
                                              : "OTHER";
      (*out)[std::string(
          names + s.st_name,
          strnlen(names + s.st_name, strtab.sh_size - s.st_name))] = {
          kind, static_cast<uint64_t>(s.st_value)};
    }
    return true;
  }
  return false;
}

// Names of the symbols, of any binding, that lie in memory writable after
// relocation: within a writable PT_LOAD segment and outside PT_GNU_RELRO.
// Reads the full symbol table, or the dynamic one of a stripped file.
template <typename Ehdr, typename Phdr, typename Shdr, typename Sym>
bool read_writable(const std::vector<char>& file, std::set<std::string>* out) {
  if (file.size() < sizeof(Ehdr)) return false;
  Ehdr eh;
  memcpy(&eh, file.data(), sizeof(eh));
  if (eh.e_phentsize != sizeof(Phdr) ||
      eh.e_phoff + static_cast<uint64_t>(eh.e_phnum) * sizeof(Phdr) >
          file.size() ||
      eh.e_shentsize != sizeof(Shdr) ||
      eh.e_shoff + static_cast<uint64_t>(eh.e_shnum) * sizeof(Shdr) >
          file.size()) {
    return false;
  }
  std::vector<Phdr> segments(eh.e_phnum);
  memcpy(segments.data(), file.data() + eh.e_phoff, eh.e_phnum * sizeof(Phdr));
  std::vector<std::pair<uint64_t, uint64_t>> writable, relro;
  for (const Phdr& ph : segments) {
    const std::pair<uint64_t, uint64_t> range(ph.p_vaddr,
                                              ph.p_vaddr + ph.p_memsz);
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0) {
      writable.push_back(range);
    }
    if (ph.p_type == PT_GNU_RELRO) relro.push_back(range);
  }
  auto within = [](const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                   uint64_t a) {
    for (const auto& r : ranges) {
      if (a >= r.first && a < r.second) return true;
    }
    return false;
  };
  std::vector<Shdr> sections(eh.e_shnum);
  memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Shdr));
  const Shdr* table = nullptr;
  for (const Shdr& sh : sections) {
    if (sh.sh_type == SHT_SYMTAB) table = &sh;
    if (sh.sh_type == SHT_DYNSYM && table == nullptr) table = &sh;
  }
  if (table == nullptr || table->sh_link >= sections.size()) return false;
  const Shdr& strtab = sections[table->sh_link];
  if (table->sh_offset + table->sh_size > file.size() ||
      strtab.sh_offset + strtab.sh_size > file.size() || strtab.sh_size == 0) {
    return false;
  }
  const char* names = file.data() + strtab.sh_offset;
  for (uint64_t off = 0; off + sizeof(Sym) <= table->sh_size;
       off += sizeof(Sym)) {
    Sym s;
    memcpy(&s, file.data() + table->sh_offset + off, sizeof(s));
    if (s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE ||
        s.st_name == 0 || s.st_name >= strtab.sh_size) {
      continue;
    }
    const uint64_t addr = s.st_value;
    if (!within(writable, addr) || within(relro, addr)) continue;
    const std::string name(
        names + s.st_name,
        strnlen(names + s.st_name, strtab.sh_size - s.st_name));
    // ARM's mapping symbols ($a, $d, $t, $x, optionally with a suffix after
    // a dot) mark where code or data starts; they name no object.
    if (name.size() >= 2 && name[0] == '$' &&
        std::string("adtx").find(name[1]) != std::string::npos &&
        (name.size() == 2 || name[2] == '.')) {
      continue;
    }
    out->insert(name);
  }
  return true;
}

unsigned char type32(unsigned char i) { return ELF32_ST_TYPE(i); }
unsigned char bind32(unsigned char i) { return ELF32_ST_BIND(i); }
unsigned char type64(unsigned char i) { return ELF64_ST_TYPE(i); }
unsigned char bind64(unsigned char i) { return ELF64_ST_BIND(i); }

std::vector<char> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
}

bool is_elf(const std::vector<char>& file) {
  return file.size() > EI_CLASS && memcmp(file.data(), ELFMAG, SELFMAG) == 0;
}

SymbolTable exported_symbols(const char* path) {
  const std::vector<char> file = read_file(path);
  SymbolTable table;
  bool ok = false;
  if (is_elf(file)) {
    ok = file[EI_CLASS] == ELFCLASS32
             ? read_dynsym<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, type32, bind32>(
                   file, &table)
             : read_dynsym<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, type64, bind64>(
                   file, &table);
  }
  EXPECT_TRUE(ok) << "cannot read the dynamic symbol table of " << path;
  return table;
}

// Plain names, then the C++ names that encode the parameter types. The
// mangled names are the same on every ABI the library is built for.
const std::map<std::string, std::string> kExpected = {
    // client context
    {"new_ZUL_CRYPTO", "FUNC"},
    {"free_ZUL_CRYPTO", "FUNC"},
    {"is_flg_set", "FUNC"},
    {"is_kek_available", "FUNC"},
    {"ecdh_ops", "OBJECT"},
    // DEK service
    {"generate_dek", "FUNC"},
    {"encrypt_dek", "FUNC"},
    {"decrypt_edek", "FUNC"},
    {"zeroOut", "FUNC"},
    {"is_key_dump_enabled", "FUNC"},
    {"_ZN9DekCrypto9_instanceE", "OBJECT"},
    {"_ZN9DekCrypto11getInstanceEv", "FUNC"},
    {"_ZN9DekCrypto7isValidEi", "FUNC"},
    {"_ZN9DekCrypto6genDekEP4_key", "FUNC"},
    {"_ZN9DekCrypto10encryptDEKEP11_ZUL_CRYPTOP4_keyS3_", "FUNC"},
    {"_ZN9DekCrypto11decryptEDEKEP11_ZUL_CRYPTOP4_keyiS3_", "FUNC"},
    // driver requests
    {"_Z15zul_drv_get_kekiiiP4_kek", "FUNC"},
    {"_Z19zul_drv_encrypt_dekiiP4_keyS0_", "FUNC"},
    {"_Z19zul_drv_decrypt_dekiiP4_keyS0_", "FUNC"},
    {"_Z20zul_drv_is_kek_availiii", "FUNC"},
    // DH
    {"_Z6get_DHv", "FUNC"},
    {"dh_GenKeyPair", "FUNC"},
    {"dh_encryptDEK", "FUNC"},
    {"dh_decryptEDEK", "FUNC"},
    {"dh_crypt_stub", "FUNC"},
    {"rsa_crypt_stub", "FUNC"},
    // ECDH
    {"ecdh_GenKeyPair", "FUNC"},
    {"ecdh_gen_keypair", "FUNC"},
    {"ecdh_encryptDEK", "FUNC"},
    {"ecdh_decryptEDEK", "FUNC"},
    {"ecdh_deriveSS", "FUNC"},
    // RSA
    {"rsa_genKeyPair", "FUNC"},
    {"rsa_getPublicKey", "FUNC"},
    {"rsa_encryptByPub", "FUNC"},
    {"rsa_decryptByPair", "FUNC"},
    // primitives
    {"_Z11aes_encryptPhjS_S_S_", "FUNC"},
    {"_Z11aes_decryptPhjS_S_S_", "FUNC"},
    {"hashSHA256", "FUNC"},
    {"hmacSHA256", "FUNC"},
    {"timeval_diff", "FUNC"},
};

TEST(ExportedSymbols, ExactlyTheContractedSurface) {
  const SymbolTable table = exported_symbols(ZUL_SHARED_LIBRARY_PATH);
  std::set<std::string> missing, unexpected;
  for (const auto& [name, kind] : kExpected) {
    SCOPED_TRACE(name);
    auto it = table.find(name);
    if (it == table.end()) {
      missing.insert(name);
      continue;
    }
    EXPECT_EQ(it->second.kind, kind);
  }
  for (const auto& [name, sym] : table) {
    if (kExpected.count(name) == 0) unexpected.insert(name);
  }
  auto join = [](const std::set<std::string>& s) {
    std::string out;
    for (const std::string& n : s) out += "\n  " + n;
    return out;
  };
  EXPECT_TRUE(missing.empty()) << "not exported:" << join(missing);
  EXPECT_TRUE(unexpected.empty())
      << "exported but not part of the surface:" << join(unexpected);
}

std::set<std::string> writable_symbols(const char* path) {
  const std::vector<char> file = read_file(path);
  std::set<std::string> names;
  bool ok = false;
  if (is_elf(file)) {
    ok = file[EI_CLASS] == ELFCLASS32
             ? read_writable<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym>(
                   file, &names)
             : read_writable<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym>(
                   file, &names);
  }
  EXPECT_TRUE(ok) << "cannot read the segments and symbols of " << path;
  return names;
}

TEST(ExportedSymbols, NoWritableStateButTheSingleton) {
#if defined(ZUL_INSTRUMENTED_BUILD)
  GTEST_SKIP() << "sanitizer and coverage builds add writable state of their "
                  "own; the shipped build is checked";
#endif
  // The singleton's pointer, and what the C runtime's start files put into
  // every shared library (the object handle, the end marker of the
  // transactional-memory clone table and the destructors-ran flag).
  const std::set<std::string> expected = {
      "_ZN9DekCrypto9_instanceE", "__dso_handle", "__TMC_END__", "completed.0"};
  EXPECT_EQ(writable_symbols(ZUL_SHARED_LIBRARY_PATH), expected);
}

TEST(ExportedSymbols, StubNamesAreOneFunction) {
  const SymbolTable table = exported_symbols(ZUL_SHARED_LIBRARY_PATH);
  ASSERT_TRUE(table.count("dh_crypt_stub") && table.count("rsa_crypt_stub"));
  EXPECT_EQ(table.at("dh_crypt_stub").value, table.at("rsa_crypt_stub").value);
}

}  // namespace
