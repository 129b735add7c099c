#!/usr/bin/env bash
# npm-pinned.sh <folder in third_party> <package> <version> <sha512 integrity> <file it must bring>
# Installs one reviewed npm package from the folder's committed lock into its node_modules.
# Nothing of the package runs: scripts are disabled and only its files are used, by CMake.
# Skips the install while the stamp shows that node_modules matches the committed lock.
set -euo pipefail
cd "$(dirname "$0")/../third_party/$1"
package=$2
pinned_version=$3
pinned_integrity=$4
needed=$5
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
node - "$1" "$package" "$pinned_version" "$pinned_integrity" <<'JS'
const [folder, name, version, integrity] = process.argv.slice(2);
const fail = (msg) => { console.error(`setup: third_party/${folder}/package-lock.json: ${msg}`); process.exit(1); };
const lock = JSON.parse(require('fs').readFileSync('package-lock.json', 'utf8'));
const pkgs = lock.packages || {};
const entry = pkgs[`node_modules/${name}`];
if (!entry || entry.version !== version) fail(`${name} is not pinned to ${version}`);
if (entry.integrity !== integrity) fail(`${name} integrity hash differs from the reviewed one`);
for (const [path, p] of Object.entries(pkgs)) {
  if (path === '' || p.link) continue;
  if (!/^sha512-[A-Za-z0-9+/]+={0,2}$/.test(p.integrity || '')) fail(`${path} has no sha512 integrity hash`);
}
JS

want=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$needed" ]; then
  exit 0
fi

echo "setup: installing $package@$pinned_version into third_party/$1"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
[ -f "$needed" ] || { echo "setup: third_party/$1/$needed missing after npm ci" >&2; exit 1; }
echo "$want" >"$stamp"
