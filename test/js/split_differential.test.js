'use strict';
// The split patterns of the catalogue, our matcher against Python's regex
// module (Unicode 17) over generated strings and multilingual text. A short
// run here; `npm run test:split-long` runs a million strings.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..', '..');
const buildDir = path.join(root, 'build');
const probe = path.join(buildDir, 'brasswick_split_probe');
const script = path.join(root, 'test', 'diff', 'split_differential.py');

function missing() {
  if (!fs.existsSync(probe)) return `${probe} is not built`;
  const python = spawnSync('python3', ['-c', 'import regex'], { encoding: 'utf8' });
  if (python.error) return 'python3 is not installed';
  if (python.status !== 0) return "Python's regex module is not installed (pip install regex)";
  return null;
}

const reason = missing();
if (reason) console.log(`# split differential test skipped: ${reason}`);

test('split pieces agree with Python regex on generated and multilingual text', { skip: reason ?? false }, () => {
  const result = spawnSync('python3', [script, '--probe', probe, '--count', '20000', '--seed', '1'], {
    cwd: root, encoding: 'utf8', maxBuffer: 1 << 26,
  });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});
