'use strict';
// brasswick/encoding under hostile arguments: every call returns, throws or
// rejects with an Error, and the process lives on.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { Encoding } = require(path.resolve(__dirname, '..', '..', 'lib', 'encoding'));

function detached() {
  const bytes = new Uint8Array(16);
  structuredClone(bytes.buffer, { transfer: [bytes.buffer] });
  return bytes;
}

function values() {
  const shared = new Uint8Array(new SharedArrayBuffer(8));
  shared.set(Buffer.from('hi <|x|>'));
  const throwing = { get allowedSpecial() { throw new Error('getter'); } };
  const iterableThrows = { [Symbol.iterator]() { throw new Error('iterator'); } };
  const sparse = [];
  sparse[2 ** 32 - 2] = 1;
  return [
    undefined, null, true, 0, -1, 1.5, NaN, Infinity, 2 ** 53, 10n, Symbol('s'), '', 'x', '<|endoftext|>',
    '\ud800', {}, [], [1, 'a'], sparse, new Proxy([], {}), new Proxy({}, { get() { throw new Error('proxy'); } }),
    detached(), shared, new Uint32Array(new SharedArrayBuffer(8)), new Uint16Array(4), new DataView(new ArrayBuffer(4)),
    new Float64Array([NaN]), new BigUint64Array(1), () => {}, throwing, iterableThrows,
    { allowedSpecial: 'all', disallowedSpecial: [], lossy: true, threads: 2 }, { threads: 1e9 },
    { signal: AbortSignal.abort() }, { allowedSpecial: iterableThrows }, { allowedSpecial: new Set([1]) },
  ];
}

const METHODS = ['encode', 'count', 'isWithin', 'decode', 'decodeBytes', 'encodeAsync', 'countAsync', 'decodeAsync',
  'countBatch', 'encodeBatch', 'countBatchAsync', 'encodeBatchAsync', 'truncate', 'chunks', 'offsets', 'decoder',
  'decoderStream'];

test('every method takes any arguments without ending the process', async () => {
  const enc = Encoding.get('cl100k_base');
  const all = values();
  let calls = 0;
  for (const method of METHODS) {
    for (const a of all) {
      for (const b of [undefined, ...all.slice(0, 12), all[all.length - 5]]) {
        for (const args of [[a], [a, b], [[a], b], [a, 5, b]]) {
          let result;
          try {
            result = enc[method](...args);
          } catch (error) {
            assert.ok(error instanceof Error, `${method} threw a non-error`);
            continue;
          } finally {
            calls++;
          }
          if (result instanceof Promise) {
            await result.then(() => {}, (error) => assert.ok(error instanceof Error || error instanceof DOMException));
          }
        }
      }
    }
  }
  assert.ok(calls > 10000);
  // And the encoder still works.
  assert.equal(enc.decode(enc.encode('still fine')), 'still fine');
});

test('bytes that change while a batch runs are read from a copy', async () => {
  // A SharedArrayBuffer view may be written by another thread at any time;
  // the entry copies it, so changing it after the call changes nothing.
  const enc = Encoding.get('o200k_base');
  const shared = new Uint8Array(new SharedArrayBuffer(4096));
  shared.fill(0x61);
  const pending = enc.encodeBatchAsync([shared, shared]);
  shared.fill(0xff);
  const [first] = await pending;
  assert.equal(enc.decode(first), 'a'.repeat(4096));
});
