#!/usr/bin/env node
// Run by `npm install` and `npm rebuild`. An installed package whose prebuilt
// binary loads here needs no build and exits at once. Otherwise (a checkout of
// the repository, another platform, a binary that does not load) the addon is
// built from source, after checking that everything the build needs is here,
// so that what is missing is named in one message rather than a CMake error.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const RANK_NAMES = ['r50k_base', 'p50k_base', 'cl100k_base', 'o200k_base'];

function firstLine(error) {
  return String(error && error.message).split('\n')[0];
}

function prebuiltLoads() {
  let file;
  try {
    file = require('node-gyp-build').path(root);
  } catch {
    return false;
  }
  try {
    require(file);
    return true;
  } catch (error) {
    console.warn(`brasswick: the prebuilt binary ${path.relative(root, file)} does not load here ` +
      `(${firstLine(error)}); building from source`);
    return false;
  }
}

function onPath(command) {
  if (command.includes(path.sep)) return fs.existsSync(command);
  const dirs = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  return dirs.some((dir) => {
    try {
      fs.accessSync(path.join(dir, command), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// The folders the build searches for the rank files, in its order.
function rankDirs() {
  const dirs = [];
  if (process.env.BRASSWICK_RANKS_DIR) dirs.push(path.resolve(root, process.env.BRASSWICK_RANKS_DIR));
  dirs.push(path.join(root, 'encodings', 'data'), path.resolve(root, '..', 'shared', 'encodings'));
  return dirs;
}

function missingRequirements() {
  const missing = [];
  if (!onPath('cmake')) missing.push(['cmake 3.25 or newer', 'cmake']);
  if (!onPath('make')) missing.push(['make', 'make']);
  const compiler = process.env.CXX ? process.env.CXX.split(' ')[0] : null;
  if (compiler ? !onPath(compiler) : !['c++', 'g++', 'clang++'].some(onPath)) {
    missing.push([compiler ? `the C++ compiler ${compiler} (from CXX)` : 'a C++20 compiler', 'g++']);
  }
  if (!onPath('pkg-config')) {
    missing.push(['pkg-config', 'pkg-config']);
    if (!fs.existsSync('/usr/include/pcre2.h')) missing.push(['PCRE2 (libpcre2-8)', 'libpcre2-dev']);
  } else if (spawnSync('pkg-config', ['--exists', 'libpcre2-8']).status !== 0) {
    missing.push(['PCRE2 (libpcre2-8, through pkg-config)', 'libpcre2-dev']);
  }
  const dirs = rankDirs();
  const absent = RANK_NAMES.filter((name) => !dirs.some((dir) => fs.existsSync(path.join(dir, `${name}.ranks`))));
  if (absent.length > 0) {
    missing.push([`the rank files ${absent.map((n) => `${n}.ranks`).join(', ')} ` +
      `(looked in ${dirs.join(', ')})`, null]);
  }
  return missing;
}

const checkout = fs.existsSync(path.join(root, '.git'));
if (!checkout && prebuiltLoads()) process.exit(0);

// A relative BRASSWICK_RANKS_DIR means the folder npm was started from.
if (process.env.BRASSWICK_RANKS_DIR && process.env.INIT_CWD) {
  process.env.BRASSWICK_RANKS_DIR = path.resolve(process.env.INIT_CWD, process.env.BRASSWICK_RANKS_DIR);
}

const missing = missingRequirements();
if (missing.length > 0) {
  const packages = missing.map(([, debian]) => debian).filter(Boolean);
  console.error([
    `brasswick: ${checkout ? '' : `no prebuilt binary fits ${process.platform}-${process.arch} here, and `}` +
      'building the addon from source needs what is missing:',
    ...missing.map(([what, debian]) => `  - ${what}${debian ? ` (Debian: ${debian})` : ''}`),
    ...(packages.length > 0 ? [`Install the packages: apt-get install ${packages.join(' ')}`] : []),
    'The rank files are the four published r50k_base, p50k_base, cl100k_base and o200k_base .ranks files: ' +
      'put them in one folder and set BRASSWICK_RANKS_DIR to it (they are checked by size and SHA-256 and ' +
      'embedded; the folder is not needed at run time).',
    checkout ? 'Then run `npm run build`.' : 'Then run `npm rebuild brasswick`.',
  ].join('\n'));
  process.exit(1);
}

// Warnings are fatal for our own work (a checkout, CI); in a user's install a
// newer compiler's new warning must not fail it, even where CI is set.
const env = { ...process.env };
if (!checkout) env.BRASSWICK_CMAKE_ARGS = `-DBRASSWICK_WERROR=OFF ${env.BRASSWICK_CMAKE_ARGS || ''}`.trim();
const result = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], { stdio: 'inherit', env });
process.exit(result.status ?? 1);
