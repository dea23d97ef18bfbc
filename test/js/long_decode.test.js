'use strict';
// Decoded texts near the longest JavaScript string: V8 takes UTF-8 only up
// to that many bytes, while a string may hold that many UTF-16 units.
const test = require('node:test');
const assert = require('node:assert/strict');
const { MAX_STRING_LENGTH } = require('node:buffer').constants;

const o200k = require('../..').o200KBase();

test('a text of more UTF-8 bytes than the longest string, but fewer UTF-16 units, is returned', { timeout: 300_000 }, () => {
  // One token of 17 Thai characters, 51 bytes: the text is a third as long in UTF-16.
  const word = 'เปิดอภิปรายทั่วไป';
  const [rank] = o200k.encodeOrdinary(word);
  assert.deepEqual(o200k.encodeOrdinary(word), [rank]);
  const count = Math.floor(MAX_STRING_LENGTH / Buffer.byteLength(word)) + 1;
  const text = o200k.decode(new Array(count).fill(rank));
  assert.equal(text.length, count * word.length);
  assert.ok(count * Buffer.byteLength(word) > MAX_STRING_LENGTH);
  assert.equal(text.slice(0, word.length * 2), word + word);
  assert.equal(text.slice(-word.length), word);
});

test('a text longer than the longest string says how long it is and what the limit is', { timeout: 300_000 }, () => {
  const [spaces] = o200k.encodeOrdinary(' '.repeat(128)); // one token of 128 bytes
  const count = Math.ceil(MAX_STRING_LENGTH / 128) + 1;
  assert.throws(() => o200k.decode(new Array(count).fill(spaces)), (e) => {
    assert.equal(e.code, 'InvalidArg');
    assert.equal(e.message, `Failed to convert text into a JavaScript string: it is ${count * 128} UTF-16 code units long, ` +
      `and the longest JavaScript string holds ${MAX_STRING_LENGTH}`);
    return true;
  });
});
