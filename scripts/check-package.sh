#!/usr/bin/env bash
# `npm run test:package`, and CI after `npm test`: packs the tarball (which
# builds the prebuilt binary), runs the JavaScript tests on that binary,
# installs it into a new project the way a user
# would, on a PATH without cmake, make, a compiler or pkg-config and with no
# rank files in reach, and runs the smoke script there under Node, Bun and
# Deno. A second install with --ignore-scripts shows the package needs no
# install script when the prebuilt binary fits; a third, of the tarball without
# its prebuilt binary, that the packed sources build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/brasswick-package-XXXXXX")"
trap 'rm -rf "$work"' EXIT

echo "== npm pack"
(cd "$root" && npm pack --silent --pack-destination "$work" >/dev/null)
tarball="$(ls "$work"/brasswick-*.tgz)"
echo "tarball: $(basename "$tarball"), $(stat -c %s "$tarball") bytes"
tar -tzf "$tarball" > "$work/contents"
grep -q '^package/prebuilds/.*\.node$' "$work/contents" || { echo "no prebuilt binary in the tarball"; exit 1; }

# The JavaScript tests once more, with the prebuilt binary (static PCRE2 and C++
# runtime) in place of build/: the preload of scripts/sanitize.js swaps the addon
# that the loader and the tests load, in this process and in the ones it starts.
prebuilt="$(ls "$root"/prebuilds/*/*.node)"
echo "== JavaScript tests on $(basename "$prebuilt")"
(cd "$root" && BRASSWICK_SANITIZED_ADDON="$prebuilt" NODE_OPTIONS="--require=$root/scripts/sanitize.js" \
  node --expose-gc --test test/js/*.test.js > "$work/prebuilt-tests.log" 2>&1) ||
  { grep -B2 -A20 '^not ok' "$work/prebuilt-tests.log" | head -100; exit 1; }
grep -E '^# (tests|pass|fail)' "$work/prebuilt-tests.log"

# Only node, npm and sh: npm runs scripts through sh.
bin="$work/bin"
mkdir -p "$bin" "$work/home"
ln -s "$(readlink -f "$(command -v node)")" "$bin/node"
ln -s "$(readlink -f "$(command -v npm)")" "$bin/npm"
ln -s "$(readlink -f /bin/sh)" "$bin/sh"
for tool in cmake make c++ g++ gcc cc clang++ pkg-config; do
  if PATH="$bin" command -v "$tool" >/dev/null 2>&1; then echo "$tool is on the bare PATH"; exit 1; fi
done
bare=(env -i "HOME=$work/home" "PATH=$bin" "TMPDIR=$work" npm_config_update_notifier=false)

for mode in install ignore-scripts; do
  project="$work/project-$mode"
  mkdir -p "$project"
  echo '{ "name": "brasswick-user", "version": "1.0.0", "private": true }' > "$project/package.json"
  flags=(--no-audit --no-fund)
  if [ "$mode" = ignore-scripts ]; then flags+=(--ignore-scripts); fi
  echo "== npm install ${flags[*]} $(basename "$tarball") (no build tools, no rank files)"
  start=$EPOCHREALTIME
  (cd "$project" && "${bare[@]}" npm install "${flags[@]}" "$tarball")
  echo "installed in $(node -e "console.log(($EPOCHREALTIME - $start).toFixed(2))") s"
  if [ -d "$project/node_modules/brasswick/build" ]; then echo "the install built from source"; exit 1; fi
  cp "$root/test/smoke/smoke.mjs" "$project/"
done

binary="$(ls "$work"/project-install/node_modules/brasswick/prebuilds/*/*.node)"
echo "== ldd $(basename "$binary")"
ldd "$binary"
echo "requires: $(objdump -T "$binary" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)"

# The same tarball without its prebuilt binary, as a platform without one sees
# it: the install builds the addon from the packed sources alone.
ranks="$root/encodings/data"
if [ -f "$ranks/o200k_base.ranks" ]; then
  mkdir -p "$work/source" "$work/project-source"
  tar -xzf "$tarball" -C "$work/source"
  rm -rf "$work/source/package/prebuilds"
  tar -czf "$work/source.tgz" -C "$work/source" package
  echo '{ "name": "brasswick-user", "version": "1.0.0", "private": true }' > "$work/project-source/package.json"
  echo "== npm install of the tarball without prebuilds/ (builds from source, BRASSWICK_RANKS_DIR=$ranks)"
  start=$EPOCHREALTIME
  (cd "$work/project-source" && env "HOME=$work/home" "BRASSWICK_RANKS_DIR=$ranks" npm_config_update_notifier=false \
    npm install --no-audit --no-fund --foreground-scripts "$work/source.tgz" > "$work/source-install.log" 2>&1) ||
    { cat "$work/source-install.log"; exit 1; }
  echo "installed in $(node -e "console.log(($EPOCHREALTIME - $start).toFixed(2))") s"
  built="$work/project-source/node_modules/brasswick/build"
  if [ ! -f "$built/brasswick.node" ]; then echo "the install did not build the addon"; exit 1; fi
  for target in brasswick_tests brasswick_bench; do
    if [ -e "$built/$target" ]; then echo "the install built $target"; exit 1; fi
  done
  cp "$root/test/smoke/smoke.mjs" "$work/project-source/"
else
  echo "skip the source install: no rank files in $ranks (run npm install first)"
fi

echo "== smoke"
bun="$root/node_modules/bun/bin/bun.exe"
deno="$(readlink -f "$root/node_modules/.bin/deno" 2>/dev/null || true)"
if [ -f "$work/project-source/smoke.mjs" ]; then
  echo "-- node, built from source"
  (cd "$work/project-source" && "${bare[@]}" node smoke.mjs)
fi
echo "-- node, installed with --ignore-scripts"
(cd "$work/project-ignore-scripts" && "${bare[@]}" node smoke.mjs)
cd "$work/project-install"
echo "-- node"
"${bare[@]}" node smoke.mjs
if [ -x "$bun" ] && "$bun" --version >/dev/null 2>&1; then
  echo "-- bun"
  "${bare[@]}" "$bun" smoke.mjs
else
  echo "skip bun: it cannot run here (npm package bun, a development dependency)"
fi
if [ -n "$deno" ] && [ -x "$deno" ] && "$deno" --version >/dev/null 2>&1; then
  echo "-- deno"
  "${bare[@]}" "DENO_DIR=$work/deno" "$deno" run -A smoke.mjs
else
  echo "skip deno: it cannot run here (npm package deno, a development dependency)"
fi
