'use strict';
// Encoders are small handles on shared tables and die with their wrappers.
const test = require('node:test');
const assert = require('node:assert/strict');
const brasswick = require('../..');

const MB = 1024 * 1024;
// Resident memory says nothing under AddressSanitizer, whose quarantine keeps
// freed blocks; and collections need --expose-gc.
const SKIP = !globalThis.gc ? 'needs --expose-gc'
  : /asan/.test(process.env.LD_PRELOAD || '') ? 'resident memory is meaningless under AddressSanitizer' : false;
const tick = () => new Promise((resolve) => setImmediate(resolve));

// Finalisers run after a collection, from the event loop.
async function settle() {
  for (let round = 0; round < 3; round += 1) {
    globalThis.gc();
    await tick();
  }
}

async function createAndDrop(count, make) {
  for (let n = 1; n <= count; n += 1) {
    make();
    if (n % 1000 === 0) await settle();
  }
  await settle();
}

test('creating and dropping 10,000 encoders leaves resident memory flat', { skip: SKIP }, async () => {
  await createAndDrop(2000, brasswick.cl100KBase);
  const before = process.memoryUsage().rss;
  await createAndDrop(10000, brasswick.cl100KBase);
  const grown = process.memoryUsage().rss - before;
  assert.ok(grown < 16 * MB, `resident memory grew by ${(grown / MB).toFixed(1)} MB`);
});

test('dropped iterators and their functions are released too', { skip: SKIP }, async () => {
  const bpe = brasswick.cl100KBase();
  const text = 'some words to split into tokens '.repeat(20);
  const make = () => {
    const it = bpe.splitByTokenOrdinaryIter(text);
    it.next();
  };
  await createAndDrop(2000, make);
  const before = process.memoryUsage().rss;
  await createAndDrop(10000, make);
  const grown = process.memoryUsage().rss - before;
  assert.ok(grown < 16 * MB, `resident memory grew by ${(grown / MB).toFixed(1)} MB`);
});

test('a live encoder costs only its own small state', { skip: SKIP }, async () => {
  brasswick.o200KBase();
  await settle();
  const before = process.memoryUsage().rss;
  const live = [];
  for (let n = 0; n < 2000; n += 1) live.push(brasswick.o200KBase());
  await settle();
  const each = (process.memoryUsage().rss - before) / live.length;
  assert.ok(each < 8 * 1024, `${each.toFixed(0)} bytes per live encoder`);
  assert.deepEqual(live[live.length - 1].encodeOrdinary('hello world'), live[0].encodeOrdinary('hello world'));
});

// No turn of the event loop: what a collection finds dead must be freed in
// it, or a batch job that walks a corpus synchronously runs out of memory.
function syncGrowth(count, step) {
  const loop = (n) => {
    for (let i = 1; i <= n; i += 1) {
      step();
      if (i % 10000 === 0) globalThis.gc();
    }
  };
  loop(30000); // the heap settles to its working size first
  const before = process.memoryUsage().rss;
  loop(count);
  return process.memoryUsage().rss - before;
}

test('a synchronous loop of exhausted or dropped iterators keeps memory flat', { skip: SKIP }, () => {
  const bpe = brasswick.cl100KBase();
  const cases = [
    ['exhausted', () => { for (const token of bpe.splitByTokenOrdinaryIter('a b')) assert.ok(token); }],
    ['dropped after one token', () => bpe.splitByTokenOrdinaryIter('one two three four').next()],
  ];
  for (const [name, step] of cases) {
    const grown = syncGrowth(150000, step);
    assert.ok(grown < 24 * MB, `${name}: resident memory grew by ${(grown / MB).toFixed(1)} MB`);
  }
});

test('a synchronous loop of dropped encoders keeps memory flat', { skip: SKIP }, () => {
  const grown = syncGrowth(1000000, brasswick.cl100KBase);
  assert.ok(grown < 32 * MB, `resident memory grew by ${(grown / MB).toFixed(1)} MB`);
});

// Long decoded texts may live outside the JavaScript heap, where only a full
// collection frees them: the collector must be told about them (it starts one
// for every 64 MB it hears of) and free each as it finds it dead, without a
// turn of the event loop. A fault shows within a few dozen decodes, so the
// loop stops at the first reading over the bound.
test('a synchronous loop of 1 MB decodes keeps memory flat', { skip: SKIP, timeout: 300_000 }, () => {
  const bpe = brasswick.cl100KBase();
  const sentence = 'The quick brown fox – a well-known pangram – jumps over the lazy dog, again and again.\n';
  const wide = sentence.repeat(Math.ceil(MB / Buffer.byteLength(sentence)));
  const narrow = wide.replaceAll('–', '-');
  const cases = [
    // [text, decodes, a collection forced every ... decodes (0: never)]
    ['two-byte, gc() every 100', wide, 10000, 100],
    ['two-byte, no gc()', wide, 1000, 0],
    ['one-byte, no gc()', narrow, 1000, 0],
  ];
  for (const [name, text, count, every] of cases) {
    const ranks = bpe.encodeOrdinary(text);
    const run = (n, check) => {
      for (let i = 1; i <= n; i += 1) {
        const decoded = bpe.decode(ranks);
        if (every && i % every === 0) globalThis.gc();
        if (i % 50 === 0) {
          assert.equal(decoded.length, text.length);
          check?.(i);
        }
      }
    };
    run(300);
    const before = process.memoryUsage().rss;
    run(count, (i) => {
      const grown = process.memoryUsage().rss - before;
      assert.ok(grown < 128 * MB, `${name}: resident memory grew by ${(grown / MB).toFixed(1)} MB after ${i} decodes`);
    });
  }
});
