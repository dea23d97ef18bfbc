#!/usr/bin/env node
// Every test: the C++ engine tests (CTest) and then the JavaScript tests.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build');
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));

function run(cmd, args) {
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

if (!fs.existsSync(path.join(buildDir, 'brasswick.node'))) {
  console.error('brasswick: build/brasswick.node is missing (the build did not run or did not finish); ' +
    'run `npm run build` and fix what it reports');
  process.exit(1);
}

// CTest's file exists once the test target was configured; without it, say
// which of the two reasons holds instead of guessing.
if (fs.existsSync(path.join(buildDir, 'CTestTestfile.cmake'))) {
  run('ctest', ['--test-dir', buildDir, '--output-on-failure', '--parallel', jobs]);
} else {
  const cachePath = path.join(buildDir, 'CMakeCache.txt');
  const cache = fs.existsSync(cachePath) ? fs.readFileSync(cachePath, 'utf8') : '';
  const reason = /^BRASSWICK_BUILD_TESTS:BOOL=(OFF|FALSE|NO|0)$/im.test(cache)
    ? 'they are turned off (BRASSWICK_BUILD_TESTS=OFF)'
    : 'GoogleTest was not found when build/ was configured (Debian: libgtest-dev, then `npm run build`)';
  console.warn(`brasswick: C++ tests skipped: ${reason}; the JavaScript tests run`);
}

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
// The C++ form, where the clang-format the tree is formatted with is at hand.
run(process.execPath, [path.join(root, 'scripts', 'format.js'), '--check']);
