// SPDX-License-Identifier: Apache-2.0
//
// zulctl persona without a kernel driver (the host has no
// /dev/dek_persona; the VM stages run the commands against the module):
// what it refuses before it reaches the device, that an add which cannot
// reach the device leaves no keys file behind, and that its help and
// completion come from the command table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using zulctl_test::Bytes;
using zulctl_test::Result;
using zulctl_test::Scratch;

constexpr size_t kKeysSize = 2136;

// A keys file of persona |userid| (the rest of the record does not matter
// to the checks made before the device is opened).
Bytes keys_of(uint32_t userid) {
  Bytes b(kKeysSize, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(userid >> (8 * i));
  return b;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ZulctlPersona, RefusalsBeforeTheDevice) {
  Scratch s;
  s.write("short.keys", Bytes(10, 0));
  s.write("p4.keys", keys_of(4));
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {"no action", {"persona"}, 2, "an action"},
      {"unknown action", {"persona", "frobnicate"}, 2, "unknown action"},
      {"add without KEYS", {"persona", "add"}, 2, "KEYS"},
      {"lock with an operand", {"persona", "lock", "x"}, 2, "lock"},
      {"bad persona", {"persona", "lock", "--persona", "-1"}, 2, "--persona"},
      {"keys file too short",
       {"persona", "unlock", "short.keys"},
       1,
       "2136 bytes"},
      {"another persona's keys",
       {"persona", "unlock", "--persona", "5", "p4.keys"},
       1,
       "the keys of persona 4"},
      {"missing keys file", {"persona", "unlock", "none.keys"}, 1, "none.keys"},
      {"no device",
       {"persona", "lock", "--persona", "3"},
       1,
       "/dev/dek_persona"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = s.run(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_EQ(1u, r.err_lines().size()) << r.err;
  }
}

// The keys are published only once the driver has them: a failed add
// leaves no copy of them.
TEST(ZulctlPersona, FailedAddLeavesNoKeysFile) {
  Scratch s;
  const Result r = s.run({"persona", "add", "--persona", "7", "new.keys"});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_TRUE(contains(r.err, "/dev/dek_persona")) << r.err;
  EXPECT_FALSE(s.exists("new.keys"));
  EXPECT_TRUE(s.files().empty());
}

TEST(ZulctlPersona, HelpAndCompletionFromTheTable) {
  Scratch s;
  const Result help = s.run({"help", "persona"});
  EXPECT_EQ(0, help.status) << help.err;
  for (const char* word : {"add KEYS", "unlock KEYS", "/dev/dek_persona"}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(contains(help.out, word)) << help.out;
  }
  const Result completion = s.run({"--help-completion"});
  EXPECT_EQ(0, completion.status);
  EXPECT_TRUE(contains(completion.out, "add lock unlock remove"))
      << completion.out;
}

}  // namespace
