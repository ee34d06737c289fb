// SPDX-License-Identifier: Apache-2.0
//
// The --help request of a subcommand.

#ifndef ZUL_TOOLS_ZULCTL_ZULCTL_HELP_H_
#define ZUL_TOOLS_ZULCTL_ZULCTL_HELP_H_

#include <string>

#include "commands.h"

namespace zulctl {

// Thrown by Args when a subcommand is given --help.
struct Help {
  std::string command;
};

}  // namespace zulctl

#endif  // ZUL_TOOLS_ZULCTL_ZULCTL_HELP_H_
