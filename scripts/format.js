#!/usr/bin/env node
// Formats the C++ sources with clang-format (.clang-format at the root), or
// with --check says which files are not formatted and exits 1. Generated
// files keep the form their generator gives them, and the .cpp.in templates
// (CMake fills them in) are left as written.
//
//   node scripts/format.js [--check]
'use strict';
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const GENERATED = new Set(['core/unicode_tables.h', 'core/unicode_tables.cpp']);
// The tree is formatted with this major version; others differ in details.
const VERSION = 14;

function clangFormatVersion() {
  const r = spawnSync('clang-format', ['--version'], { encoding: 'utf8' });
  if (r.error || r.status !== 0) return null;
  const m = /version (\d+)\./.exec(r.stdout);
  return m ? Number(m[1]) : null;
}

function sources() {
  const listed = execFileSync('git', ['ls-files', '--', '*.cpp', '*.h'], { cwd: root, encoding: 'utf8' });
  return listed.split('\n').filter((f) => f && !GENERATED.has(f));
}

const check = process.argv.includes('--check');
const version = clangFormatVersion();
if (version !== VERSION) {
  const found = version === null ? 'no clang-format' : `clang-format ${version}`;
  console.log(`brasswick: ${found} here (the tree is formatted with clang-format ${VERSION}); formatting ${check ? 'check ' : ''}skipped`);
  process.exit(0);
}
let files;
try {
  files = sources();
} catch {
  console.log('brasswick: not a git checkout; formatting check skipped');
  process.exit(0);
}
const args = check ? ['--dry-run', '-Werror', ...files] : ['-i', ...files];
const r = spawnSync('clang-format', args, { cwd: root, encoding: 'utf8' });
if (r.status !== 0) {
  const bad = [...new Set([...(r.stderr || '').matchAll(/^(\S+?):\d+:\d+: error/gm)].map((m) => m[1]))];
  console.error(`brasswick: not formatted (run \`npm run format\`): ${bad.map((f) => path.relative(root, f)).join(', ')}`);
  process.exit(1);
}
