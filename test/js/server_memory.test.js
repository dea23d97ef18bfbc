'use strict';
// A server that walks a token iterator per request must not hold more
// memory than one that asks for the token array: the iterators' lists are
// freed when exhausted, and V8 is told about the memory they hold meanwhile.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const REQUESTS = 300;
const SKIP = /asan/.test(process.env.LD_PRELOAD || '') ? 'resident memory is meaningless under AddressSanitizer' : false;

function peak(mode) {
  const run = spawnSync(process.execPath, [path.join(__dirname, 'token_server.js'), mode, String(REQUESTS)], {
    encoding: 'utf8', timeout: 120_000,
  });
  assert.equal(run.status, 0, run.stderr);
  return Number(run.stdout.trim());
}

test('one iterator per 50 KB request keeps the server near the memory of token arrays', { skip: SKIP, timeout: 300_000 }, () => {
  const arrays = peak('array');
  // Exhausted iterators free their lists at once; dropped ones when collected.
  for (const [mode, factor] of [['exhaust', 1.5], ['first', 2.5]]) {
    const iterators = peak(mode);
    const ratio = iterators / arrays;
    assert.ok(ratio <= factor, `${mode}: peak ${(iterators / 2 ** 20).toFixed(0)} MiB, ${ratio.toFixed(2)} × the ` +
      `${(arrays / 2 ** 20).toFixed(0)} MiB of token arrays`);
  }
});
