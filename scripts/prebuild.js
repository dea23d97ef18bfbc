#!/usr/bin/env node
// `npm run prebuild`, and `npm pack` through prepack: builds the Release addon
// with PCRE2 and the C++ runtime linked in (build-prebuild/), checks that it
// needs nothing but the C library and that it loads and encodes, and places it
// where node-gyp-build looks for it: prebuilds/<platform>-<arch>/.
'use strict';
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-prebuild');
const headers = require('node-api-headers').include_dir;
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));

function fail(message) {
  console.error(`brasswick prebuild: ${message}`);
  process.exit(1);
}

function run(cmd, args) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (result.error) fail(`cannot run ${cmd} (${result.error.message})`);
  if (result.status !== 0) process.exit(result.status ?? 1);
}

run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', `-DNODE_API_HEADERS_DIR=${headers}`,
  '-DBRASSWICK_STATIC_LINK=ON', '-DBRASSWICK_BUILD_TESTS=OFF', '-DBRASSWICK_BUILD_BENCH=OFF']);
run('cmake', ['--build', buildDir, '--parallel', jobs]);
const built = path.join(buildDir, 'brasswick.node');

// Only the C library and its loader may be needed: anything else would have to
// be installed on the user's machine.
let needs = '';
if (process.platform === 'linux') {
  let dynamic;
  try {
    dynamic = execFileSync('readelf', ['-d', '-W', built], { encoding: 'utf8' });
  } catch (error) {
    fail(`cannot read the shared libraries the addon needs (readelf, Debian: binutils): ${error.message}`);
  }
  const libraries = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  const foreign = libraries.filter((lib) => !/^(libc|libm|libdl|libpthread|librt|ld-linux[\w.-]*)\.so/.test(lib));
  if (foreign.length > 0) fail(`the addon needs ${foreign.join(', ')}; only the C library may be needed`);
  const versions = [...fs.readFileSync(built, 'latin1').matchAll(/GLIBC_(\d+)\.(\d+)/g)]
    .map((m) => [Number(m[1]), Number(m[2])]);
  const newest = versions.reduce((a, b) => (b[0] > a[0] || (b[0] === a[0] && b[1] > a[1]) ? b : a), [0, 0]);
  needs = `needs ${libraries.join(', ')}; glibc ${newest.join('.')} or newer`;
}

// node-gyp-build's tags: any Node-API runtime; on Linux glibc only, so that a
// musl system builds from source instead of failing to load this one.
const target = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`);
const name = process.platform === 'linux' ? 'brasswick.napi.glibc.node' : 'brasswick.napi.node';
fs.rmSync(target, { recursive: true, force: true });
fs.mkdirSync(target, { recursive: true });
fs.copyFileSync(built, path.join(target, name));

const check = spawnSync(process.execPath, ['-e',
  'const m = require(process.argv[1]);' +
  'const ids = m.cl100KBase().encodeOrdinary("hello world");' +
  'if (ids.join() !== "15339,1917") throw new Error("hello world encodes to " + ids.join());',
  path.join(target, name)], { stdio: 'inherit' });
if (check.status !== 0) fail('the prebuilt binary does not load or encode');

const size = (fs.statSync(path.join(target, name)).size / 1048576).toFixed(1);
console.log(`brasswick prebuild: ${path.relative(root, path.join(target, name))}, ${size} MiB` +
  (needs ? `, ${needs}` : ''));
