#!/usr/bin/env bash
# Starts Orvane Desktop from the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/release/app/ui/orvane-desktop
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "The core is built (build/release); the desktop application itself is not built yet."
