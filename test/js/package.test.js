'use strict';
// What an installed package does with the binaries it has or lacks: which file
// the loader takes, what a failure to load says, and when the install script
// builds. Each case is a copy of the package's JavaScript in a temporary folder
// (no .git, like an install) with the layout of native files under test.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const built = path.join(root, 'build', 'brasswick.node');
const fits = path.join('prebuilds', `${process.platform}-${process.arch}`, 'brasswick.napi.glibc.node');

// A PATH with node and sh alone: no cmake, compiler or pkg-config.
const bareBin = fs.mkdtempSync(path.join(os.tmpdir(), 'brasswick-bin-'));
fs.symlinkSync(process.execPath, path.join(bareBin, 'node'));
fs.symlinkSync('/bin/sh', path.join(bareBin, 'sh'));
process.on('exit', () => fs.rmSync(bareBin, { recursive: true, force: true }));

// files: { relative path: source file to copy, or a string of content }
function packageWith(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasswick-pkg-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const entry of ['index.js', 'package.json', 'lib', 'scripts']) {
    fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'), 'dir');
  for (const [file, source] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    if (source.startsWith('/')) fs.copyFileSync(source, path.join(dir, file));
    else fs.writeFileSync(path.join(dir, file), source);
  }
  return dir;
}

// Loads the package in a fresh process: the file it took, or the error.
function load(dir) {
  const script = `
    try {
      const m = require(${JSON.stringify(dir)});
      const file = require(${JSON.stringify(path.join(dir, 'lib', 'binding.js'))}).bindingPath();
      console.log(JSON.stringify({ file, ids: m.cl100KBase().encodeOrdinary('hello world') }));
    } catch (error) {
      console.log(JSON.stringify({ code: error.code, message: error.message }));
    }`;
  const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { PATH: bareBin } });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

const WHAT_TO_DO = /To build it from source, run `npm rebuild brasswick`: .*libpcre2-dev.*BRASSWICK_RANKS_DIR/;

test('the loader takes the package\'s own build first, then a prebuilt binary that fits', (t) => {
  const cases = [
    [{ [fits]: built }, fits],
    [{ 'build/brasswick.node': built, [fits]: built }, 'build/brasswick.node'],
    [{ 'build/brasswick.node': built, [fits]: 'not an ELF file' }, 'build/brasswick.node'],
  ];
  for (const [files, expected] of cases) {
    const dir = packageWith(t, files);
    assert.deepEqual(load(dir), { file: path.join(dir, expected), ids: [15339, 1917] }, Object.keys(files).join());
  }
});

test('a package without a binary that loads says why and how to build one', (t) => {
  const otherArch = path.join('prebuilds', `${process.platform}-${process.arch === 'x64' ? 'arm64' : 'x64'}`,
    'brasswick.napi.glibc.node');
  const cases = [
    [{}, 'MODULE_NOT_FOUND', /^brasswick: no native binary fits this system \(platform=\w+ arch=\w+ .*\): /],
    [{ [otherArch]: built }, 'MODULE_NOT_FOUND', /^brasswick: no native binary fits this system/],
    [{ [fits.replace('glibc', 'musl')]: built }, 'MODULE_NOT_FOUND', /^brasswick: no native binary fits this system/],
    [{ [fits]: 'not an ELF file' }, 'ERR_DLOPEN_FAILED',
      /^brasswick: cannot load the native binary \/.*brasswick\.napi\.glibc\.node \(.*\)\. /],
  ];
  if (process.platform !== 'linux') cases.splice(2, 1);
  for (const [files, code, why] of cases) {
    const error = load(packageWith(t, files));
    assert.equal(error.code, code, Object.keys(files).join());
    assert.match(error.message, why);
    assert.match(error.message, WHAT_TO_DO);
  }
});

function install(dir, env = {}) {
  return spawnSync(process.execPath, [path.join(dir, 'scripts', 'install.js')],
    { cwd: dir, encoding: 'utf8', env: { PATH: bareBin, ...env }, timeout: 60_000 });
}

test('the install script builds nothing when the prebuilt binary loads', (t) => {
  const dir = packageWith(t, { [fits]: built });
  const result = install(dir);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stderr, '');
  assert.equal(fs.existsSync(path.join(dir, 'build')), false);
});

test('without a binary that loads and without the build tools, the install names all that is missing', (t) => {
  for (const files of [{}, { [fits]: 'not an ELF file' }]) {
    const dir = packageWith(t, files);
    const result = install(dir, { BRASSWICK_RANKS_DIR: path.join(dir, 'no-ranks-here') });
    assert.equal(result.status, 1);
    const message = result.stderr.slice(result.stderr.indexOf('brasswick: no prebuilt binary fits'));
    assert.match(message, /^brasswick: no prebuilt binary fits \S+ here, and building the addon from source needs/);
    for (const item of ['cmake', 'make', 'g++', 'pkg-config']) assert.ok(message.includes(`(Debian: ${item})`), item);
    const looked = `(looked in ${path.join(dir, 'no-ranks-here')}, `;
    assert.match(message, /the rank files r50k_base\.ranks, .*o200k_base\.ranks \(/);
    assert.ok(message.includes(looked), message);
    assert.match(message, /set BRASSWICK_RANKS_DIR to it/);
    assert.match(message, /Then run `npm rebuild brasswick`\.\n$/);
    assert.equal(fs.existsSync(path.join(dir, 'build')), false);
    if (files[fits]) assert.match(result.stderr, /^brasswick: the prebuilt binary \S+ does not load here \(/);
  }
});
