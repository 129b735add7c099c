#!/usr/bin/env bash
# Installs what the build and the tests need and is not on the machine yet.
# Debian packages are listed one per line in tools/packages/*.txt; steps that are
# not plain packages live in tools/setup.d/*.sh and must be idempotent themselves.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

wanted=$(cat tools/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for step in tools/setup.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done
