#!/usr/bin/env node
// Every test: the C++ engine tests (CTest) and then the JavaScript tests.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.BRASSWICK_BUILD_DIR || path.join(root, 'build');
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));

function run(cmd, args) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

if (!fs.existsSync(path.join(buildDir, 'CTestTestfile.cmake'))) {
  console.error('brasswick: no C++ tests were built (is libgtest-dev installed?); run `npm install` first');
  process.exit(1);
}
run('ctest', ['--test-dir', buildDir, '--output-on-failure', '--parallel', jobs]);

const jsDir = path.join(root, 'test', 'js');
const files = fs.readdirSync(jsDir).filter((f) => f.endsWith('.test.js')).sort().map((f) => path.join(jsDir, f));
run(process.execPath, ['--expose-gc', '--test', ...files]);

// The linter last, so that a style slip never hides a test result. It is a
// development dependency: an install without those skips it and says so.
let eslint = null;
try {
  const manifest = require.resolve('eslint/package.json', { paths: [root] });
  eslint = path.join(path.dirname(manifest), require(manifest).bin.eslint);
} catch {
  console.log('brasswick: eslint is not installed (a development dependency); the lint step is skipped');
}
if (eslint) run(process.execPath, [eslint, '.']);
