'use strict';
// The exports object: what is there, in which order, and the classes' shape.
const test = require('node:test');
const assert = require('node:assert/strict');
const brasswick = require('../..');

const FUNCTIONS = [
  'getContextSize',
  'getTokenizer',
  'numTokensFromMessages',
  'cl100KBase',
  'o200KBase',
  'p50KBase',
  'p50KEdit',
  'r50KBase',
  'getBpeFromModel',
  'getBpeFromTokenizer',
  'getChatCompletionMaxTokens',
  'getCompletionMaxTokens',
];
const CONSTANTS = [
  ['END_OF_PROMPT', '<|endofprompt|>'],
  ['END_OF_TEXT', '<|endoftext|>'],
  ['FIM_MIDDLE', '<|fim_middle|>'],
  ['FIM_PREFIX', '<|fim_prefix|>'],
  ['FIM_SUFFIX', '<|fim_suffix|>'],
];
const EXPORTS = [...FUNCTIONS, 'Tokenizer', ...CONSTANTS.map(([name]) => name), 'CoreBPE', 'TokenIterator'];

test('exports are listed in table order', () => {
  assert.deepEqual(Object.keys(brasswick), EXPORTS);
});

test('exports are ordinary data properties', () => {
  for (const name of EXPORTS) {
    const descriptor = Object.getOwnPropertyDescriptor(brasswick, name);
    assert.equal(descriptor.writable && descriptor.enumerable && descriptor.configurable, true, name);
  }
});

test('each exported function carries its JavaScript name', () => {
  for (const name of FUNCTIONS) {
    assert.equal(typeof brasswick[name], 'function', name);
    assert.equal(brasswick[name].name, name);
  }
});

test('constants hold the special-token texts', () => {
  for (const [name, want] of CONSTANTS) assert.equal(brasswick[name], want, name);
});

test('Tokenizer is a plain enumeration object without reverse mapping', () => {
  const { Tokenizer } = brasswick;
  assert.deepEqual(Object.entries(Tokenizer), [
    ['O200kBase', 0],
    ['Cl100kBase', 1],
    ['P50kBase', 2],
    ['R50kBase', 3],
    ['P50kEdit', 4],
    ['Gpt2', 5],
  ]);
  assert.equal(Tokenizer[0], undefined);
  assert.equal(Object.isFrozen(Tokenizer), false);
  assert.equal(Object.getPrototypeOf(Tokenizer), Object.prototype);
});

test('classes carry their names and prototype members', () => {
  const { CoreBPE, TokenIterator } = brasswick;
  assert.equal(CoreBPE.name, 'CoreBPE');
  assert.equal(TokenIterator.name, 'TokenIterator');
  assert.deepEqual(Object.getOwnPropertyNames(CoreBPE.prototype), [
    'constructor',
    'decode',
    'encode',
    'encodeOrdinary',
    'encodeWithSpecialTokens',
    'specialTokens',
    'splitByToken',
    'splitByTokenIter',
    'splitByTokenOrdinary',
    'splitByTokenOrdinaryIter',
  ]);
  assert.deepEqual(Object.getOwnPropertyNames(TokenIterator.prototype), ['constructor']);
  for (const name of Object.getOwnPropertyNames(CoreBPE.prototype).slice(1)) {
    const descriptor = Object.getOwnPropertyDescriptor(CoreBPE.prototype, name);
    assert.equal(descriptor.writable && descriptor.enumerable && descriptor.configurable, true, name);
    assert.equal(descriptor.value.name, name);
  }
});

test('JavaScript cannot construct either class', () => {
  for (const Class of [brasswick.CoreBPE, brasswick.TokenIterator]) {
    assert.throws(
      () => new Class(),
      (error) => {
        assert.ok(error instanceof Error);
        assert.equal(error.message, 'Class contains no `constructor`, can not new it!');
        assert.equal('code' in error, false);
        return true;
      },
    );
  }
});

test('module-made instances belong to their class', () => {
  const bpe = brasswick.cl100KBase();
  assert.ok(bpe instanceof brasswick.CoreBPE);
  assert.deepEqual(Object.keys(bpe), []);
});
