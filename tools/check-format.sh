#!/usr/bin/env bash
# Fails when a C or C++ file of the repository differs from what the repository's .clang-format
# makes of it; `make format` mends them all.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror
