// SPDX-License-Identifier: Apache-2.0
// The library's exported surface as the tests see it: every symbol of
// src/zul_crypto.map, which the build checked against the public header
// when it wrote exported_surface.inc (cmake/ZulExportedSurface.cmake).
//
// A table that must hold a row for every export (the error-queue cases, the
// constant-time probe) names the exports each row calls, and the exports it
// leaves out on purpose with the reason; expect_every_export_covered() fails
// for an export in neither, for a name that is no export and for an export
// both covered and left out. A new export thus fails each such table until it
// has its row.
//
// Builds without the generated list (the Soong build) have an empty surface,
// and the tests that need it skip.

#ifndef ZUL_TESTING_SUPPORT_EXPORTED_SURFACE_H_
#define ZUL_TESTING_SUPPORT_EXPORTED_SURFACE_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zul_test {

struct Export {
  const char* symbol;  // as the dynamic symbol table holds it
  const char* kind;    // "FUNC" or "OBJECT"
  const char* name;    // as the source writes it: "DekCrypto::genDek"
};

#if __has_include("exported_surface.inc")
inline constexpr bool kHaveExportedSurface = true;
inline constexpr Export kExportedSurface[] = {
#include "exported_surface.inc"
};
#else
inline constexpr bool kHaveExportedSurface = false;
inline constexpr Export kExportedSurface[] = {{"", "", ""}};
#endif

// Ends the current test with a skip when the build made no list.
#define ZUL_SKIP_WITHOUT_EXPORTED_SURFACE()                                \
  do {                                                                     \
    if (!zul_test::kHaveExportedSurface) {                                 \
      GTEST_SKIP() << "this build wrote no list of exports "               \
                      "(exported_surface.inc comes from the CMake build)"; \
    }                                                                      \
  } while (0)

// Checks that the table |table| covers every export: |covered| holds the
// names (Export::name) its rows call, in any number and order, and |left_out|
// the exports it has no row for, each with the reason.
inline void expect_every_export_covered(
    const char* table, const std::vector<std::string>& covered,
    const std::map<std::string, std::string>& left_out) {
  SCOPED_TRACE(table);
  std::set<std::string> names;
  for (const Export& e : kExportedSurface) names.insert(e.name);
  const std::set<std::string> rows(covered.begin(), covered.end());
  for (const std::string& name : rows) {
    EXPECT_EQ(names.count(name), 1u) << name << ": a row names no export";
  }
  for (const auto& [name, reason] : left_out) {
    EXPECT_EQ(names.count(name), 1u) << name << ": left out, but no export";
    EXPECT_EQ(rows.count(name), 0u)
        << name << ": has a row, and is left out (" << reason << ")";
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(rows.count(name) == 1 || left_out.count(name) == 1)
        << name << ": an export without a row in " << table;
  }
}

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_EXPORTED_SURFACE_H_
