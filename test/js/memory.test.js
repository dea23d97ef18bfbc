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
