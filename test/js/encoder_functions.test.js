'use strict';
// The functions that hand out encoders.
const test = require('node:test');
const assert = require('node:assert/strict');
const brasswick = require('../..');

const { CoreBPE, Tokenizer, getBpeFromTokenizer } = brasswick;
const FIM = ['<|fim_prefix|>', '<|fim_middle|>', '<|fim_suffix|>'];

// Per encoding: its special tokens, and the ranks of one text that tell the
// encodings apart.
const ENCODINGS = [
  ['cl100KBase', Tokenizer.Cl100kBase, ['<|endoftext|>', '<|endofprompt|>', ...FIM]],
  ['o200KBase', Tokenizer.O200kBase, ['<|endoftext|>', '<|endofprompt|>']],
  ['p50KBase', Tokenizer.P50kBase, ['<|endoftext|>']],
  ['p50KEdit', Tokenizer.P50kEdit, ['<|endoftext|>', ...FIM]],
  ['r50KBase', Tokenizer.R50kBase, ['<|endoftext|>']],
];
const SAMPLE = 'hello world    indented\n\tcode 12345';
const sorted = (list) => [...list].sort();

test('each encoding function returns a new CoreBPE of its encoding', () => {
  for (const [name, tokenizer, special] of ENCODINGS) {
    const bpe = brasswick[name]();
    assert.ok(bpe instanceof CoreBPE, name);
    assert.notEqual(brasswick[name](), bpe, 'nothing is shared between calls');
    assert.deepEqual(sorted(bpe.specialTokens()), sorted(special), name);
    assert.deepEqual(getBpeFromTokenizer(tokenizer).encodeOrdinary(SAMPLE), bpe.encodeOrdinary(SAMPLE), name);
  }
});

test('encoding functions ignore arguments and receiver', () => {
  const want = brasswick.cl100KBase().encodeOrdinary(SAMPLE);
  assert.deepEqual(brasswick.cl100KBase(1, 2).encodeOrdinary(SAMPLE), want);
  assert.deepEqual(brasswick.cl100KBase.call(null, 'x').encodeOrdinary(SAMPLE), want);
});

test('the encodings differ where their tables differ', () => {
  const ranks = ENCODINGS.map(([name]) => JSON.stringify(brasswick[name]().encodeOrdinary(SAMPLE)));
  // p50k_edit shares p50k_base's ranks; the other three differ from each other.
  assert.equal(ranks[2], ranks[3]);
  assert.equal(new Set([ranks[0], ranks[1], ranks[2], ranks[4]]).size, 4);
  assert.deepEqual(brasswick.cl100KBase().encodeOrdinary('hello world'), [15339, 1917]);
  assert.deepEqual(brasswick.r50KBase().encodeOrdinary('hello world'), [31373, 995]);
});

test('Gpt2 and R50kBase both give r50k_base', () => {
  const gpt2 = getBpeFromTokenizer(Tokenizer.Gpt2);
  const r50k = getBpeFromTokenizer(Tokenizer.R50kBase);
  assert.deepEqual(gpt2.encodeOrdinary(SAMPLE), r50k.encodeOrdinary(SAMPLE));
  assert.deepEqual(sorted(gpt2.specialTokens()), ['<|endoftext|>']);
});

test('getBpeFromTokenizer checks its argument', () => {
  const cases = [
    [6, 'value `6` does not match any variant of enum `Tokenizer`', 'InvalidArg'],
    [-1, 'value `-1` does not match any variant of enum `Tokenizer`', 'InvalidArg'],
    ['1', 'Failed to convert napi value into enum `Tokenizer`. NumberExpected, ' +
      'Failed to convert JavaScript value of type `String` into a signed 32-bit integer', 'NumberExpected'],
  ];
  for (const [value, message, code] of cases) {
    assert.throws(() => getBpeFromTokenizer(value), { message, code });
  }
  assert.deepEqual(getBpeFromTokenizer(1.9).encodeOrdinary('hello world'), [15339, 1917]);
});

test('p50k_edit holds the fill-in-the-middle tokens that p50k_base lacks', () => {
  const edit = brasswick.p50KEdit();
  const base = brasswick.p50KBase();
  const text = '<|fim_prefix|>x';
  assert.equal(edit.encodeWithSpecialTokens(text).length, 2);
  assert.ok(base.encodeWithSpecialTokens(text).length > 2);
  assert.equal(edit.decode(edit.encodeWithSpecialTokens(text)), text);
});
