'use strict';
// Characters added to Unicode after version 14 split by their current
// classes, which shows in what encode() reports about the last piece.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const brasswick = require(path.resolve(__dirname, '..', '..'));

const run = (first, n) => String.fromCodePoint(...Array.from({ length: n }, (_, i) => first + i));

test('digits and letters new since Unicode 14 form the pieces of their classes', () => {
  const cl100k = brasswick.cl100KBase();
  const o200k = brasswick.o200KBase();
  const cases = [
    // Ten Kawi digits: \p{N}{1,3} groups of 3, 3, 3 and 1; the last digit is 4 bytes.
    [cl100k, run(0x11f50, 10), 4],
    // Five Nag Mundari digits: groups of 3 and 2, the last one 8 bytes.
    [o200k, run(0x1e4f0, 5), o200k.encodeOrdinary(run(0x1e4f3, 2)).length],
    // U+A7CF is a small letter: a capital, it and a small letter are one word.
    [o200k, 'A\uA7CFb', o200k.encodeOrdinary('A\uA7CFb').length],
  ];
  for (const [bpe, text, lastPieceTokens] of cases) {
    const [ranks, last] = bpe.encode(text, []);
    assert.deepEqual(ranks, bpe.encodeOrdinary(text));
    assert.equal(last, lastPieceTokens, text);
  }
});
