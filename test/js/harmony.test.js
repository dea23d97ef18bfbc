'use strict';
// o200k_harmony through brasswick/encoding: the gpt-oss special tokens over
// o200k_base's ordinary tokens.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..', '..');
const brasswick = require(root);
const { Encoding } = require(path.join(root, 'lib', 'encoding'));

const NAMED = {
  '<|startoftext|>': 199998, '<|endoftext|>': 199999, '<|return|>': 200002, '<|constrain|>': 200003,
  '<|channel|>': 200005, '<|start|>': 200006, '<|end|>': 200007, '<|message|>': 200008, '<|call|>': 200012,
};

test('every special token of o200k_harmony encodes to its rank and decodes back', () => {
  const harmony = Encoding.get('o200k_harmony');
  const want = { ...NAMED };
  for (const rank of [200000, 200001, 200004, 200009, 200010, 200011]) want[`<|reserved_${rank}|>`] = rank;
  for (let rank = 200013; rank <= 201087; rank += 1) want[`<|reserved_${rank}|>`] = rank;
  assert.deepEqual({ ...harmony.specialTokens }, want);
  for (const [token, rank] of Object.entries(want)) {
    assert.deepEqual([...harmony.encode(token, { allowedSpecial: [token] })], [rank], token);
    assert.equal(harmony.decode([rank]), token);
  }
  assert.deepEqual([harmony.vocabularySize, harmony.maxTokenValue], [201088, 201087]);
});

test('ordinary text encodes in o200k_harmony as in o200k_base', () => {
  const harmony = Encoding.get('o200k_harmony');
  const o200k = brasswick.o200KBase();
  const texts = [
    'hello world', 'The gpt-oss models speak in channels: analysis, commentary, final.\n\n',
    '你好，世界 😀 12345 \r\n\t x', 'x'.repeat(2000),
    // o200k_base's own special token is plain text here.
    '<|endofprompt|>', '<|reserved_5|> <|start |> <|reserved_201088|>',
  ];
  for (const text of texts) {
    assert.deepEqual([...harmony.encode(text, { disallowedSpecial: [] })], o200k.encodeOrdinary(text), text.slice(0, 30));
  }
  assert.deepEqual([...harmony.encode('<|endofprompt|>')], o200k.encodeOrdinary('<|endofprompt|>'));
  // A conversation in the harmony chat format.
  const rendered = '<|start|>user<|message|>What is 2+2?<|end|><|start|>assistant<|channel|>final<|message|>4<|return|>';
  const ranks = harmony.encode(rendered, { allowedSpecial: 'all' });
  assert.equal(harmony.decode(ranks), rendered);
  assert.deepEqual([...ranks].filter((rank) => rank >= 199998), [200006, 200008, 200007, 200006, 200005, 200008, 200002]);
  assert.throws(() => harmony.encode(rendered), { code: 'DisallowedSpecialToken', token: '<|start|>', offset: 0 });
});
