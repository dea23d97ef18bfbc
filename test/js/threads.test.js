'use strict';
// Worker threads: each environment gets its own exports and encoders, and
// encodes at the same time as the main thread with the same results.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const brasswick = require('../..');

const MODULE = path.resolve(__dirname, '..', '..');
const TEXTS = [
  'hello world',
  'Worker threads share nothing but the immutable tables. '.repeat(200),
  'ünïcödé 中文 🎉 <|endoftext|> mixed\n\tindented'.repeat(50),
];

function runWorker(source, workerData) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData });
    let result;
    worker.once('message', (message) => { result = message; });
    worker.once('error', reject);
    worker.once('exit', (code) => (code === 0 ? resolve(result) : reject(new Error(`worker exited with ${code}`))));
  });
}

// Everything an encoder computes for the texts, as plain data.
function fingerprint(lib, texts) {
  return ['cl100KBase', 'o200KBase', 'p50KBase', 'r50KBase'].map((name) => {
    const bpe = lib[name]();
    return texts.map((text) => ({
      ordinary: bpe.encodeOrdinary(text),
      special: bpe.encodeWithSpecialTokens(text),
      split: [...bpe.splitByTokenIter(text, true)],
      decoded: bpe.decode(bpe.encodeWithSpecialTokens(text)),
    }));
  });
}

const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const lib = require(workerData.module);
  const fingerprint = ${fingerprint.toString()};
  const result = [];
  for (let round = 0; round < workerData.rounds; round += 1) result.push(fingerprint(lib, workerData.texts));
  parentPort.postMessage({
    keys: Object.keys(lib),
    isCoreBPE: lib.cl100KBase() instanceof lib.CoreBPE,
    result,
  });
`;

test('a worker gets a complete set of exports of its own', async () => {
  const message = await runWorker(WORKER, { module: MODULE, texts: ['a'], rounds: 1 });
  assert.deepEqual(message.keys, Object.keys(brasswick));
  assert.equal(message.isCoreBPE, true);
});

test('workers encode alongside the main thread with single-threaded results', async () => {
  const want = fingerprint(brasswick, TEXTS);
  const rounds = 3;
  const workers = Array.from({ length: 4 }, () => runWorker(WORKER, { module: MODULE, texts: TEXTS, rounds }));
  // The main thread keeps encoding while the workers run.
  for (let round = 0; round < rounds; round += 1) {
    assert.deepEqual(fingerprint(brasswick, TEXTS), want);
    await new Promise((resolve) => setImmediate(resolve));
  }
  for (const message of await Promise.all(workers)) {
    for (const got of message.result) assert.deepEqual(got, want);
  }
});

test('workers that load the module at the same moment all register', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const lib = require(workerData.module);
    parentPort.postMessage(Object.keys(lib).length);
  `;
  const counts = await Promise.all(Array.from({ length: 8 }, () => runWorker(source, { module: MODULE })));
  assert.deepEqual(counts, counts.map(() => Object.keys(brasswick).length));
});
