'use strict';
// A result too large for the JavaScript heap is a thrown Error, under a small
// --max-old-space-size and in a Worker with resourceLimits alike: V8 would
// otherwise end the whole process, out of reach of any try/catch.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

const root = path.resolve(__dirname, '..', '..');
const HEAP_MB = 64;

// Each case builds a result several times the heap from a modest input; the
// script reports what the call did, or dies with V8's fatal error.
const CASES = [
  // Repeated tokens share one string each, so the array's slots are the cost.
  ['splitByTokenOrdinary: 10 M token strings', "bpe.splitByTokenOrdinary('a '.repeat(1e7))"],
  ['encodeOrdinary: 10 M ranks', "bpe.encodeOrdinary('a '.repeat(1e7))"],
  // Rank 72056 is 128 spaces: 1 M of them decode to 128 MB of text.
  ['decode: a 128 MB text', 'bpe.decode(new Array(1e6).fill(72056))'],
];

function script(expression) {
  return `
    const bpe = require(${JSON.stringify(root)}).o200KBase();
    let outcome;
    try { outcome = 'returned ' + ${expression}.length; } catch (e) { outcome = e.message; }
    // Still usable afterwards.
    outcome += ' | ' + bpe.decode(bpe.encodeOrdinary('still fine'));
    const { parentPort } = require('node:worker_threads');
    if (parentPort) parentPort.postMessage(outcome);
    else console.log(outcome);
  `;
}

const REFUSED = /^result needs about (\d+) MB of JavaScript heap; (\d+) MB are available \| still fine$/;

function assertRefused(outcome) {
  const match = REFUSED.exec(outcome);
  assert.ok(match, `unexpected outcome: ${outcome}`);
  assert.ok(Number(match[1]) > Number(match[2]), outcome);
}

for (const [name, expression] of CASES) {
  test(`${name} under --max-old-space-size=${HEAP_MB} throws instead of aborting`, { timeout: 60_000 }, () => {
    const run = spawnSync(process.execPath, [`--max-old-space-size=${HEAP_MB}`, '-e', script(expression)], {
      encoding: 'utf8',
    });
    assert.equal(run.status, 0, `exit ${run.status} ${run.signal ?? ''}: ${run.stderr.slice(0, 300)}`);
    assertRefused(run.stdout.trim());
  });

  test(`${name} in a Worker limited to ${HEAP_MB} MB throws instead of aborting`, { timeout: 60_000 }, async () => {
    const worker = new Worker(script(expression), {
      eval: true,
      resourceLimits: { maxOldGenerationSizeMb: HEAP_MB },
    });
    const outcome = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
      worker.once('exit', (code) => reject(new Error(`worker exited with ${code} before answering`)));
    });
    await worker.terminate();
    assertRefused(outcome);
  });
}

test('results that fit are built as before under a small heap', { timeout: 60_000 }, () => {
  const run = spawnSync(process.execPath, [`--max-old-space-size=${HEAP_MB}`, '-e', `
    const bpe = require(${JSON.stringify(root)}).o200KBase();
    const ranks = bpe.encodeOrdinary('a '.repeat(1e6));
    const pieces = bpe.splitByTokenOrdinary('a '.repeat(2e5));
    const text = bpe.decode(new Array(1e5).fill(72056));
    console.log(ranks.length, pieces.length, text.length);
  `], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr.slice(0, 300));
  assert.equal(run.stdout.trim(), '1000001 200001 12800000');
});
