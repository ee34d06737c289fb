// SPDX-License-Identifier: Apache-2.0
//
// Usage texts of zulctl and its subcommands.

#ifndef ZUL_TOOLS_ZULCTL_ZULCTL_HELP_H_
#define ZUL_TOOLS_ZULCTL_ZULCTL_HELP_H_

#include <string>

namespace zulctl {

// Thrown by Args when a subcommand is given --help.
struct Help {
  std::string command;
};

// The usage text of |command| ("" for zulctl itself), or null for an
// unknown one.
const char* help_text(const std::string& command);

}  // namespace zulctl

#endif  // ZUL_TOOLS_ZULCTL_ZULCTL_HELP_H_
