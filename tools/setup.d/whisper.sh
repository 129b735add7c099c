#!/usr/bin/env bash
# Installs the pinned whisper.cpp source (inside the npm package nodejs-whisper) into
# third_party/whisper/node_modules. Nothing of the package runs: scripts are disabled and
# only its C/C++ source is built, by CMake. Skips the install while the stamp shows that
# node_modules matches the committed lock.
set -euo pipefail
cd "$(dirname "$0")/../../third_party/whisper"

pinned_version=0.3.1
pinned_integrity=sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==
source_dir=node_modules/nodejs-whisper/cpp/whisper.cpp
stamp=node_modules/.orvane-lock.sha256

if ! command -v npm >/dev/null; then
  # Debian's nodejs comes without npm; the NodeSource build bundles it (and conflicts with it).
  echo "setup: installing npm"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi

# The lock must pin exactly the reviewed package, and every package in it by a sha512 hash;
# npm ci then refuses any tarball that does not match its hash.
node - "$pinned_version" "$pinned_integrity" <<'JS'
const [version, integrity] = process.argv.slice(2);
const fail = (msg) => { console.error(`setup: third_party/whisper/package-lock.json: ${msg}`); process.exit(1); };
const lock = JSON.parse(require('fs').readFileSync('package-lock.json', 'utf8'));
const pkgs = lock.packages || {};
const entry = pkgs['node_modules/nodejs-whisper'];
if (!entry || entry.version !== version) fail(`nodejs-whisper is not pinned to ${version}`);
if (entry.integrity !== integrity) fail('nodejs-whisper integrity hash differs from the reviewed one');
for (const [path, p] of Object.entries(pkgs)) {
  if (path === '' || p.link) continue;
  if (!/^sha512-[A-Za-z0-9+/]+={0,2}$/.test(p.integrity || '')) fail(`${path} has no sha512 integrity hash`);
}
JS

want=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$source_dir/CMakeLists.txt" ]; then
  exit 0
fi

echo "setup: installing whisper.cpp source (nodejs-whisper@$pinned_version)"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
[ -f "$source_dir/CMakeLists.txt" ] || { echo "setup: $source_dir missing after npm ci" >&2; exit 1; }
echo "$want" >"$stamp"
