'use strict';
// CoreBPE methods: receivers, arguments, results and errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const brasswick = require('../..');
const { throwsWith, textFailure } = require('./assertions');

const { CoreBPE } = brasswick;
const bpe = brasswick.cl100KBase();
const EOT = '<|endoftext|>';
const EOT_RANK = 100257;
const UNWRAP = 'Failed to unwrap exclusive reference of `CoreBPE` type from napi value';
const NOT_ARRAY = 'Given napi value is not an array';
const NOT_BOOLEAN = 'Failed to convert JavaScript value into a boolean';
const uintFailure = (type) => `Failed to convert JavaScript value of type \`${type}\` into an unsigned 32-bit integer`;
// One valid call per method, for the receiver checks.
const METHOD_CALLS = [
  ['decode', [[1]]],
  ['encode', ['a', []]],
  ['encodeOrdinary', ['a']],
  ['encodeWithSpecialTokens', ['a']],
  ['specialTokens', []],
  ['splitByToken', ['a', false]],
  ['splitByTokenIter', ['a', false]],
  ['splitByTokenOrdinary', ['a']],
  ['splitByTokenOrdinaryIter', ['a']],
];

test('every method refuses a receiver that wraps no CoreBPE', () => {
  const iterator = bpe.splitByTokenOrdinaryIter('a');
  const receivers = [{}, iterator, Object.create(CoreBPE.prototype), undefined, null, 5, 'text'];
  for (const [name, args] of METHOD_CALLS) {
    for (const receiver of receivers) {
      throwsWith(() => CoreBPE.prototype[name].apply(receiver, args), UNWRAP, 'InvalidArg');
    }
    assert.doesNotThrow(() => CoreBPE.prototype[name].apply(bpe, args), name);
  }
});

test('a second copy of the addon in the process takes none of the first copy\'s objects', () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasswick-copy-'));
  const copy = path.join(dir, 'brasswick.node');
  fs.copyFileSync(require.resolve('../../build/brasswick.node'), copy);
  const other = require(copy);
  const theirs = other.cl100KBase();
  assert.deepEqual(theirs.encodeOrdinary('hello world'), bpe.encodeOrdinary('hello world'));
  throwsWith(() => CoreBPE.prototype.encodeOrdinary.call(theirs, 'a'), UNWRAP, 'InvalidArg');
  throwsWith(() => other.CoreBPE.prototype.encodeOrdinary.call(bpe, 'a'), UNWRAP, 'InvalidArg');
  fs.rmSync(dir, { recursive: true, force: true });
});

test('the receiver is checked before any argument', () => {
  throwsWith(() => CoreBPE.prototype.encode.call({}, 1, 2), UNWRAP, 'InvalidArg');
  throwsWith(() => CoreBPE.prototype.decode.call({}, 'abc'), UNWRAP, 'InvalidArg');
});

test('text arguments must be strings', () => {
  const methods = [
    (text) => bpe.encode(text, []),
    (text) => bpe.encodeOrdinary(text),
    (text) => bpe.encodeWithSpecialTokens(text),
    (text) => bpe.splitByToken(text, true),
    (text) => bpe.splitByTokenIter(text, true),
    (text) => bpe.splitByTokenOrdinary(text),
    (text) => bpe.splitByTokenOrdinaryIter(text),
  ];
  for (const call of methods) {
    throwsWith(() => call(7), textFailure('Number 7 '), 'StringExpected');
    throwsWith(() => call(undefined), textFailure('Undefined'), 'StringExpected');
  }
});

test('arguments are converted left to right', () => {
  throwsWith(() => bpe.encode(1, 'not an array'), textFailure('Number 1 '), 'StringExpected');
  throwsWith(() => bpe.splitByToken(null, 1), textFailure('Null'), 'StringExpected');
});

test('extra arguments are ignored', () => {
  assert.deepEqual(bpe.encodeOrdinary('a', 1, 2), bpe.encodeOrdinary('a'));
  assert.deepEqual(bpe.specialTokens(1).sort(), bpe.specialTokens().sort());
});

test('empty inputs give empty results', () => {
  assert.equal(bpe.decode([]), '');
  assert.deepEqual(bpe.encodeOrdinary(''), []);
  assert.deepEqual(bpe.encodeWithSpecialTokens(''), []);
  assert.deepEqual(bpe.splitByTokenOrdinary(''), []);
  assert.deepEqual(bpe.splitByToken('', true), []);
  assert.deepEqual(bpe.encode('', []), [[], 0]);
});

test('decode turns ranks back into text', () => {
  const cases = ['hello world', 'héllo 中文 🎉', `a${EOT}b`, ' \n\t '];
  for (const text of cases) {
    assert.equal(bpe.decode(bpe.encodeWithSpecialTokens(text)), text);
  }
});

test('decode reports ranks and bytes it cannot turn into text', () => {
  const partial = bpe.encodeOrdinary('😀')[0];
  const cases = [
    [[100300], 'Invalid token for decoding: 100300'],
    [[-1], 'Invalid token for decoding: 4294967295'],
    [[15339, 4294967295, 1917], 'Invalid token for decoding: 4294967295'],
    [[partial], 'Unable to decode into a valid UTF-8 string: incomplete utf-8 byte sequence from index 0'],
    // A rank that is unknown wins over bytes that are not UTF-8.
    [[partial, 100300], 'Invalid token for decoding: 100300'],
  ];
  for (const [ranks, message] of cases) throwsWith(() => bpe.decode(ranks), message, 'GenericFailure');
});

test('decode converts its argument element by element', () => {
  throwsWith(() => bpe.decode('abc'), NOT_ARRAY, 'InvalidArg');
  throwsWith(() => bpe.decode(), NOT_ARRAY, 'InvalidArg');
  throwsWith(() => bpe.decode({ length: 1, 0: 1 }), NOT_ARRAY, 'InvalidArg');
  const elements = [
    ['1', 'String'],
    [undefined, 'Undefined'],
    [null, 'Null'],
    [true, 'Boolean'],
    [{}, 'Object'],
    [[], 'Object'],
    [() => 1, 'Function'],
    [Symbol('s'), 'Symbol'],
    [1n, 'Unknown'],
  ];
  for (const [element, type] of elements) {
    throwsWith(() => bpe.decode([15339, element]), uintFailure(type), 'NumberExpected');
  }
  // Numbers are taken as Node-API converts them to unsigned 32 bits.
  assert.equal(bpe.decode([15339.7]), 'hello');
  assert.equal(bpe.decode([15339 + 2 ** 32]), 'hello');
});

test('decode fails at the first hole of a huge sparse array without reserving its length', () => {
  const sparse = [];
  sparse.length = 4294967295;
  sparse[0] = 15339;
  const before = process.memoryUsage().rss;
  const started = process.hrtime.bigint();
  throwsWith(() => bpe.decode(sparse), uintFailure('Undefined'), 'NumberExpected');
  assert.ok(process.hrtime.bigint() - started < 1_000_000_000n, 'fails quickly');
  assert.ok(process.memoryUsage().rss - before < 64 * 1024 * 1024, 'without memory growth');
});

test('an element getter that throws ends decode with its own exception', () => {
  const thrown = new Error('getter');
  const ranks = [15339];
  Object.defineProperty(ranks, 1, { get() { throw thrown; } });
  assert.throws(() => bpe.decode(ranks), (error) => error === thrown);
  const length = [];
  Object.defineProperty(length, 0, { configurable: true, get() { length.length = 0; return 15339; } });
  length.push(1917);
  // The length is read once: shrinking the array mid-read leaves holes behind.
  throwsWith(() => bpe.decode(length), uintFailure('Undefined'), 'NumberExpected');
});

test('encode allows exactly the special tokens it is given', () => {
  const text = `hello ${EOT} world`;
  const ordinary = bpe.encodeOrdinary(text);
  const cases = [
    [[], ordinary],
    [['<|fim_prefix|>'], ordinary],
    [['not a token', ''], ordinary],
    [[EOT], bpe.encodeWithSpecialTokens(text)],
    [[EOT, EOT, '<|endofprompt|>'], bpe.encodeWithSpecialTokens(text)],
  ];
  for (const [allowed, want] of cases) {
    const result = bpe.encode(text, allowed);
    assert.equal(Array.isArray(result), true);
    assert.equal(result.length, 2);
    assert.deepEqual(result[0], want, JSON.stringify(allowed));
  }
  assert.ok(bpe.encode(text, [EOT])[0].includes(EOT_RANK));
  assert.ok(!ordinary.includes(EOT_RANK));
});

test('encode returns the last-piece token count beside the ranks', () => {
  const [ranks, count] = bpe.encode('hello world', []);
  assert.deepEqual(ranks, [15339, 1917]);
  assert.equal(count, 1);
  assert.equal(typeof bpe.encode('🎉', [])[1], 'number');
});

test('encode requires an array of strings as allowed special tokens', () => {
  throwsWith(() => bpe.encode('a'), NOT_ARRAY, 'InvalidArg');
  throwsWith(() => bpe.encode('a', EOT), NOT_ARRAY, 'InvalidArg');
  throwsWith(() => bpe.encode('a', new Set([EOT])), NOT_ARRAY, 'InvalidArg');
  throwsWith(() => bpe.encode('a', [EOT, 1]), textFailure('Number 1 '), 'StringExpected');
  // eslint-disable-next-line no-sparse-arrays
  throwsWith(() => bpe.encode('a', [, EOT]), textFailure('Undefined'), 'StringExpected');
});

test('specialTokens lists each special-token text once', () => {
  const first = bpe.specialTokens();
  assert.equal(new Set(first).size, first.length);
  assert.deepEqual([...first].sort(), [EOT, '<|endofprompt|>', '<|fim_middle|>', '<|fim_prefix|>', '<|fim_suffix|>']
    .sort());
  assert.deepEqual([...bpe.specialTokens()].sort(), [...first].sort());
});

test('split methods return the token strings, lenient for partial characters', () => {
  const text = `a${EOT}b`;
  assert.deepEqual(bpe.splitByToken(text, true), ['a', EOT, 'b']);
  assert.deepEqual(bpe.splitByToken(text, false), bpe.splitByTokenOrdinary(text));
  assert.equal(bpe.splitByTokenOrdinary(text).join(''), text);
  assert.deepEqual(bpe.splitByTokenOrdinary('hello world'), ['hello', ' world']);
  const pieces = bpe.splitByTokenOrdinary('😀');
  assert.ok(pieces.length > 1);
  assert.ok(pieces.every((piece) => piece.includes('\uFFFD')));
});

test('splitByToken requires a real boolean', () => {
  for (const flag of [undefined, 1, 0, 'true', null, {}]) {
    throwsWith(() => bpe.splitByToken('a', flag), NOT_BOOLEAN, 'BooleanExpected');
    throwsWith(() => bpe.splitByTokenIter('a', flag), NOT_BOOLEAN, 'BooleanExpected');
  }
  throwsWith(() => bpe.splitByToken('a'), NOT_BOOLEAN, 'BooleanExpected');
});

test('iterator methods yield what the eager methods return', () => {
  const texts = ['', 'hello world', `x${EOT}y 🎉 end`];
  for (const text of texts) {
    assert.deepEqual([...bpe.splitByTokenIter(text, false)], bpe.splitByToken(text, false));
    assert.deepEqual([...bpe.splitByTokenIter(text, true)], bpe.splitByToken(text, true));
    assert.deepEqual([...bpe.splitByTokenOrdinaryIter(text)], bpe.splitByTokenOrdinary(text));
  }
});

test('results are plain arrays of numbers and strings', () => {
  const ranks = bpe.encodeOrdinary('hello world, again and again');
  assert.equal(Array.isArray(ranks), true);
  assert.ok(ranks.every((rank) => Number.isInteger(rank) && rank >= 0));
  assert.equal(Object.keys(ranks).length, ranks.length, 'no holes');
  assert.ok(bpe.splitByTokenOrdinary('hello').every((piece) => typeof piece === 'string'));
});

test('a failed call leaves the encoder intact', () => {
  assert.throws(() => bpe.decode([100300]));
  assert.throws(() => bpe.encode('a', [1]));
  assert.deepEqual(bpe.encodeOrdinary('hello world'), [15339, 1917]);
});
