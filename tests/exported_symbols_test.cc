// SPDX-License-Identifier: Apache-2.0
// The shared library's dynamic symbol table is the contract callers bind
// to: it must hold exactly the symbols of the version script, with the kinds
// the header declares them as, and nothing else. And the library keeps no
// mutable global state but the singleton's pointer: no symbol of its own lies
// in memory that stays writable after loading (outside the part made read-only
// after relocation). The tables are read straight from the ELF file, so the
// checks work for 32- and 64-bit builds alike.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/exported_surface.h"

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

// A symbol that lies in memory writable after relocation, with what tells
// the C runtime's markers from the library's own objects.
struct WritableSymbol {
  uint64_t value;
  uint64_t size;
  bool local;
  std::string section;  // the name of the section it is defined in
  uint64_t section_size;
};

using WritableTable = std::map<std::string, WritableSymbol>;

// The symbols, of any binding, that lie in memory writable after
// relocation: within a writable PT_LOAD segment and outside PT_GNU_RELRO.
// Reads the full symbol table, or the dynamic one of a stripped file.
template <typename Ehdr, typename Phdr, typename Shdr, typename Sym,
          unsigned char (*Bind)(unsigned char)>
bool read_writable(const std::vector<char>& file, WritableTable* out) {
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
  if (table == nullptr || table->sh_link >= sections.size() ||
      eh.e_shstrndx >= sections.size()) {
    return false;
  }
  const Shdr& strtab = sections[table->sh_link];
  const Shdr& shstrtab = sections[eh.e_shstrndx];
  if (table->sh_offset + table->sh_size > file.size() ||
      strtab.sh_offset + strtab.sh_size > file.size() || strtab.sh_size == 0 ||
      shstrtab.sh_offset + shstrtab.sh_size > file.size()) {
    return false;
  }
  auto string_at = [&file](const Shdr& strings, uint64_t at) {
    if (at >= strings.sh_size) return std::string();
    const char* p = file.data() + strings.sh_offset + at;
    return std::string(p, strnlen(p, strings.sh_size - at));
  };
  for (uint64_t off = 0; off + sizeof(Sym) <= table->sh_size;
       off += sizeof(Sym)) {
    Sym s;
    memcpy(&s, file.data() + table->sh_offset + off, sizeof(s));
    if (s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE ||
        s.st_shndx >= sections.size() || s.st_name == 0 ||
        s.st_name >= strtab.sh_size) {
      continue;
    }
    const uint64_t addr = s.st_value;
    if (!within(writable, addr) || within(relro, addr)) continue;
    const std::string name = string_at(strtab, s.st_name);
    // ARM's mapping symbols ($a, $d, $t, $x, optionally with a suffix after
    // a dot) mark where code or data starts; they name no object.
    if (name.size() >= 2 && name[0] == '$' &&
        std::string("adtx").find(name[1]) != std::string::npos &&
        (name.size() == 2 || name[2] == '.')) {
      continue;
    }
    const Shdr& in = sections[s.st_shndx];
    (*out)[name] = {
        addr, static_cast<uint64_t>(s.st_size), Bind(s.st_info) == STB_LOCAL,
        string_at(shstrtab, in.sh_name), static_cast<uint64_t>(in.sh_size)};
  }
  return true;
}

// The C runtime's start files bracket the transactional-memory clone table
// with two local markers, __TMC_LIST__ (crtbegin.o) and __TMC_END__
// (crtend.o). The library has no clones, so the table is empty. GNU ld then
// drops the section and its start marker; lld keeps an empty
// .tm_clone_table with both markers at its one address. True only for that:
// the start marker of an empty table, which names no memory at all.
bool empty_clone_table_start(const WritableTable& table,
                             const std::string& name) {
  if (name != "__TMC_LIST__") return false;
  const auto list = table.find(name);
  const auto end = table.find("__TMC_END__");
  if (list == table.end() || end == table.end()) return false;
  const WritableSymbol& l = list->second;
  return l.local && l.size == 0 && l.section == ".tm_clone_table" &&
         l.section_size == 0 && end->second.local && end->second.size == 0 &&
         end->second.value == l.value;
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

// The symbols of src/zul_crypto.map, each with the kind the header declares
// it as (support/exported_surface.h). The mangled names are the same on
// every ABI the library is built for.
std::map<std::string, std::string> expected_symbols() {
  std::map<std::string, std::string> expected;
  for (const zul_test::Export& e : zul_test::kExportedSurface) {
    expected[e.symbol] = e.kind;
  }
  return expected;
}

TEST(ExportedSymbols, ExactlyTheContractedSurface) {
  ZUL_SKIP_WITHOUT_EXPORTED_SURFACE();
  const std::map<std::string, std::string> kExpected = expected_symbols();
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

WritableTable writable_table(const char* path) {
  const std::vector<char> file = read_file(path);
  WritableTable table;
  bool ok = false;
  if (is_elf(file)) {
    ok = file[EI_CLASS] == ELFCLASS32
             ? read_writable<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym,
                             bind32>(file, &table)
             : read_writable<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym,
                             bind64>(file, &table);
  }
  EXPECT_TRUE(ok) << "cannot read the segments and symbols of " << path;
  return table;
}

// The names of |table| that name writable memory.
std::set<std::string> writable_names(const WritableTable& table) {
  std::set<std::string> names;
  for (const auto& entry : table) {
    if (!empty_clone_table_start(table, entry.first)) {
      names.insert(entry.first);
    }
  }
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
  EXPECT_EQ(writable_names(writable_table(ZUL_SHARED_LIBRARY_PATH)), expected);
}

// Only the start marker of an empty clone table is passed over: a marker
// that brackets entries, one that is not the runtime's local marker, or an
// object of the library's placed in that section still counts.
TEST(ExportedSymbols, OnlyAnEmptyCloneTableStartIsPassedOver) {
  // Either marker of lld's empty table.
  const WritableSymbol empty = {0x2566c, 0, true, ".tm_clone_table", 0};
  struct Case {
    const char* what;
    std::string name;
    WritableSymbol symbol;
    WritableSymbol end;
    bool passed_over;
  } const cases[] = {
      {"lld's empty table", "__TMC_LIST__", empty, empty, true},
      {"a table with an entry",
       "__TMC_LIST__",
       {0x2566c, 0, true, ".tm_clone_table", 8},
       {0x25674, 0, true, ".tm_clone_table", 8},
       false},
      {"the start apart from the end",
       "__TMC_LIST__",
       {0x25668, 0, true, ".tm_clone_table", 0},
       empty,
       false},
      {"an exported start marker",
       "__TMC_LIST__",
       {0x2566c, 0, false, ".tm_clone_table", 0},
       empty,
       false},
      {"a start marker with a size",
       "__TMC_LIST__",
       {0x2566c, 4, true, ".tm_clone_table", 0},
       empty,
       false},
      {"a start marker in .data",
       "__TMC_LIST__",
       {0x2566c, 0, true, ".data", 0},
       empty,
       false},
      {"another object in the empty table", "zul_state", empty, empty, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WritableTable table = {{c.name, c.symbol}, {"__TMC_END__", c.end}};
    EXPECT_EQ(writable_names(table).count(c.name) == 0, c.passed_over);
    EXPECT_EQ(writable_names(table).count("__TMC_END__"), 1u);
  }
}

TEST(ExportedSymbols, StubNamesAreOneFunction) {
  const SymbolTable table = exported_symbols(ZUL_SHARED_LIBRARY_PATH);
  ASSERT_TRUE(table.count("dh_crypt_stub") && table.count("rsa_crypt_stub"));
  EXPECT_EQ(table.at("dh_crypt_stub").value, table.at("rsa_crypt_stub").value);
}

}  // namespace
