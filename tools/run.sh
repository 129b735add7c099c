#!/usr/bin/env bash
# Starts Orvane Desktop from the release build. Without a display it says so and runs the
# window on a virtual one (Xvfb); Ctrl-C stops it cleanly either way.
set -euo pipefail
cd "$(dirname "$0")/.."
app=build/release/app/shell/orvane-desktop
if [ ! -x "$app" ]; then
  echo "run: $app is not built; use make run" >&2
  exit 1
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
echo "run: no display here; Orvane Desktop runs on a virtual display (Xvfb), Ctrl-C stops it."
# xvfb-run keeps the program in the foreground group, so Ctrl-C reaches it as SIGINT and it
# stops the engine before it exits.
exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" "$app" "$@"
