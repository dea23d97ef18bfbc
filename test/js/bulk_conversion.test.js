'use strict';
// Long results and arguments cross the boundary in bulk (a few calls per
// 16,384 elements); they must be exactly what element-by-element conversion
// gives, at every size, with the same errors and the same getter calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const brasswick = require('../..');
const { throwsWith } = require('./assertions');

const bpe = brasswick.cl100KBase();
const uintFailure = (type) => `Failed to convert JavaScript value of type \`${type}\` into an unsigned 32-bit integer`;

// Repeating this unit repeats its ranks, so a long input has a known answer.
const UNIT = 'hello world.\n';
const UNIT_RANKS = bpe.encodeOrdinary(UNIT);
// Token counts on both sides of the size switches and of the 16,384 chunks.
const SIZES = [1, 23, 24, 25, 31, 32, 33, 4095, 4096, 4097, 16383, 16384, 16385, 40000];
const repeated = (tokens) => {
  const units = Math.ceil(tokens / UNIT_RANKS.length);
  return { text: UNIT.repeat(units), ranks: Array.from({ length: units }, () => UNIT_RANKS).flat() };
};

test('rank arrays of every size hold exactly the engine ranks', () => {
  for (const tokens of SIZES) {
    const { text, ranks } = repeated(tokens);
    const got = bpe.encodeOrdinary(text);
    assert.equal(Array.isArray(got), true);
    assert.deepEqual(got, ranks, `${ranks.length} ranks`);
    assert.deepEqual(bpe.encode(text, []), [ranks, bpe.encode(UNIT, [])[1]]);
    assert.equal(bpe.decode(ranks), text, `decode of ${ranks.length} ranks`);
  }
});

test('token strings of every size equal those made one by one', () => {
  // Emoji and CJK split into tokens that hold partial characters (U+FFFD),
  // a lone surrogate arrives as U+FFFD, and special tokens count as one.
  const units = ['héllo 中文字符 🎉🎉 ', 'x\uD800y ', '<|endoftext|> plain ', 'tab\tand  spaces\n'];
  for (const unit of units) {
    for (const repeat of [1, 3, 40, 700, 3000]) {
      const text = unit.repeat(repeat);
      assert.deepEqual(bpe.splitByTokenOrdinary(text), [...bpe.splitByTokenOrdinaryIter(text)], `${repeat} × ${unit}`);
      assert.deepEqual(bpe.splitByToken(text, true), [...bpe.splitByTokenIter(text, true)], `${repeat} × ${unit}`);
    }
  }
});

test('decode refuses a bad element anywhere in a long array, naming its type', () => {
  const { ranks } = repeated(40000);
  const elements = [['1', 'String'], [undefined, 'Undefined'], [null, 'Null'], [{ valueOf: () => 1 }, 'Object'],
    [1n, 'Unknown'], [Symbol('s'), 'Symbol']];
  for (const at of [0, 30, 16383, 16384, 39999]) {
    for (const [element, type] of elements) {
      const list = ranks.slice();
      list[at] = element;
      throwsWith(() => bpe.decode(list), uintFailure(type), 'NumberExpected');
    }
    const holed = ranks.slice();
    delete holed[at];
    throwsWith(() => bpe.decode(holed), uintFailure('Undefined'), 'NumberExpected');
  }
  // Out of range and fractional numbers wrap as Node-API reads them.
  const wrapped = ranks.slice();
  wrapped[20000] += 2 ** 32 + 0.75;
  assert.equal(bpe.decode(wrapped), bpe.decode(ranks));
  wrapped[30000] = -1;
  throwsWith(() => bpe.decode(wrapped), 'Invalid token for decoding: 4294967295', 'GenericFailure');
  throwsWith(() => bpe.decode(new Proxy(ranks, {})), 'Given napi value is not an array', 'InvalidArg');
});

test('decode calls each element getter once, in order, and stops at the first failure', () => {
  const { ranks, text } = repeated(40000);
  const list = ranks.slice();
  const seen = [];
  for (const at of [5, 16384, 39000]) {
    Object.defineProperty(list, at, { get: () => { seen.push(at); return ranks[at]; } });
  }
  assert.equal(bpe.decode(list), text);
  assert.deepEqual(seen, [5, 16384, 39000]);

  seen.length = 0;
  const thrown = new Error('getter');
  Object.defineProperty(list, 20000, { get: () => { seen.push(20000); throw thrown; } });
  assert.throws(() => bpe.decode(list), (error) => error === thrown);
  assert.deepEqual(seen, [5, 16384, 20000]);
});

test('a getter that calls the module again mid-conversion leaves both calls exact', () => {
  const { ranks, text } = repeated(40000);
  const inner = repeated(20000);
  const list = ranks.slice();
  const nested = [];
  Object.defineProperty(list, 17000, {
    get: () => {
      nested.push(bpe.decode(inner.ranks), bpe.encodeOrdinary(inner.text), bpe.splitByTokenOrdinary(inner.text));
      return ranks[17000];
    },
  });
  assert.equal(bpe.decode(list), text);
  assert.equal(nested[0], inner.text);
  assert.deepEqual(nested[1], inner.ranks);
  assert.equal(nested[2].join(''), inner.text);
});

test('replacing globals and prototype members after load changes no result and no error', () => {
  const child = spawnSync(process.execPath, [path.join(__dirname, 'tampered_globals.js')], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  const report = JSON.parse(child.stderr.trim().split('\n').pop());
  assert.ok(report.calls >= 10);
  assert.deepEqual(report.changed, []);
});
