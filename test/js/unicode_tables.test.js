'use strict';
// The committed character tables are exactly what the generator makes from
// the Unicode data package today.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..', '..');

test('core/unicode_tables.* are up to date with the generator and its data', () => {
  const script = path.join(root, 'scripts', 'gen-unicode-tables.js');
  const result = spawnSync(process.execPath, [script, '--check'], { cwd: root, encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
});
