#!/usr/bin/env bash
# Installs the brand font Rubik (OFL-1.1, inside the npm package @expo-google-fonts/rubik) into
# third_party/rubik/node_modules; the build copies its Medium and SemiBold faces beside the program.
set -euo pipefail
exec "$(dirname "$0")/../npm-pinned.sh" rubik @expo-google-fonts/rubik 0.4.2 \
  sha512-WJtpQEw4lDKjCVnVIBF9qiZn+BTOB3juWvSchpZ+mnHFFV0gh4PyOvLLJCOMmKVgSj/pzFDtNe4apqexrD0+pA== \
  node_modules/@expo-google-fonts/rubik/600SemiBold/Rubik_600SemiBold.ttf
