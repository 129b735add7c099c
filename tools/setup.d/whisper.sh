#!/usr/bin/env bash
# Installs the pinned whisper.cpp source (inside the npm package nodejs-whisper) into
# third_party/whisper/node_modules; only its C/C++ source is built, by CMake.
set -euo pipefail
exec "$(dirname "$0")/../npm-pinned.sh" whisper nodejs-whisper 0.3.1 \
  sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw== \
  node_modules/nodejs-whisper/cpp/whisper.cpp/CMakeLists.txt
