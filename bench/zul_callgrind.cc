// SPDX-License-Identifier: Apache-2.0
// Instruction counts: runs each case's variants (cases.h) a few times under
// valgrind --tool=callgrind, zeroing the counters before and dumping them
// after each, so that each dump holds exactly those calls. The dump's name
// is "OP/VARIANT/CALLS"; scripts/bench.sh divides by CALLS.
//   valgrind --tool=callgrind build/.../bench/zul_callgrind [FILTER]

#include <valgrind/callgrind.h>

#include "cases.h"

int main(int argc, char** argv) {
  const char* filter = argc > 1 ? argv[1] : "";
  const std::shared_ptr<zul_bench::Fixture> fixture = zul_bench::make_fixture();
  for (const zul_bench::Case& c : zul_bench::make_cases(fixture)) {
    if (c.op.find(filter) == std::string::npos) continue;
    for (const auto& v : zul_bench::variants(c)) {
      v.second();  // one-time state settled outside the count
      const std::string name =
          c.op + "/" + v.first + "/" + std::to_string(c.cg_calls);
      CALLGRIND_ZERO_STATS;
      for (int i = 0; i < c.cg_calls; ++i) v.second();
      CALLGRIND_DUMP_STATS_AT(name.c_str());
    }
  }
  return 0;
}
