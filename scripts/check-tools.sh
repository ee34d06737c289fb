#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Finds every program the suite's stages call (scripts/packages.tsv, the
# table scripts/install-deps.sh installs from) on PATH, and every package
# of the table installed. Each one missing is named with its Debian package
# and the install-deps.sh profile that installs it; the check then fails.
#
# Usage: scripts/check-tools.sh [PROFILE]   (default: test, every row)
set -euo pipefail
cd "$(dirname "$0")/.."
profile=${1:-test}
missing=0 programs=0 packages=0
while read -r package profiles list; do
  [[ $profile == test || ,$profiles, == *,"$profile",* ]] || continue
  packages=$((packages + 1))
  # The smallest profile that installs the package, for the message.
  installer=${profiles%%,*}
  case $installer in
    vm-*) installer="vm ${installer#vm-}" ;;
  esac
  if [[ $list != - ]]; then
    IFS=, read -r -a names <<<"$list"
    for name in "${names[@]}"; do
      programs=$((programs + 1))
      if ! command -v "$name" >/dev/null; then
        echo "missing: $name (Debian package $package; scripts/install-deps.sh $installer installs it)"
        missing=$((missing + 1))
      fi
    done
  elif ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    echo "missing: Debian package $package (scripts/install-deps.sh $installer installs it)"
    missing=$((missing + 1))
  fi
done < <(grep -v '^#' scripts/packages.tsv | awk 'NF == 3')
if [[ $missing -gt 0 ]]; then
  echo "tools: $missing missing of $programs programs and $packages packages (profile $profile)"
  exit 1
fi
echo "tools: $programs programs of $packages packages present (profile $profile)"
