'use strict';
// brasswick/encoding: the Encoding class against the main entry, its
// special-token defaults, byte input, decode's strictness and its errors.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const util = require('node:util');

const root = path.resolve(__dirname, '..', '..');
const brasswick = require(root);
const { Encoding } = require(path.join(root, 'lib', 'encoding'));

const MAIN = {
  r50k_base: brasswick.r50KBase, p50k_base: brasswick.p50KBase, p50k_edit: brasswick.p50KEdit,
  cl100k_base: brasswick.cl100KBase, o200k_base: brasswick.o200KBase,
};

// Prose, code, scripts beyond Latin, whitespace runs, emoji, long pieces,
// and special-token texts in and around words.
const TEXTS = [
  '',
  'hello world',
  'The quick brown fox jumps over the lazy dog. It\'s 3.14159 o\'clock; we\'re done!\n\n',
  'function f(a, b) {\n\treturn a.map((x) => x * 2) ?? [];\n}\n// TODO: 0xDEADBEEF\n',
  '你好，世界。こんにちは世界。안녕하세요 세계. Привет, мир! مرحبا بالعالم नमस्ते दुनिया',
  '😀👍🏽👨‍👩‍👧 family\u200d and \ufeff BOM, combining e\u0301',
  '    indented\r\n\r\n   \t  trailing   ',
  'x'.repeat(3000) + ' ' + 'ab'.repeat(700) + ' 12345678901234567890',
  'prefix<|endoftext|>suffix <|fim_prefix|>a<|fim_middle|>b<|fim_suffix|> <|endofprompt|>',
  '<|endoftext<|endoftext|>|> <|unknown|> <|endoftext|><|endoftext|>',
  'lone surrogate \ud800 here',
];

// The encodings the main entry also has (o200k_harmony is only here).
const encodings = () => Encoding.names.filter((name) => name in MAIN).map((name) => [name, Encoding.get(name), MAIN[name]()]);

test('encode equals the main entry for every encoding and policy', () => {
  for (const [name, enc, bpe] of encodings()) {
    const specials = Object.keys(enc.specialTokens);
    for (const text of TEXTS) {
      const ordinary = bpe.encodeOrdinary(text);
      assert.deepEqual([...enc.encode(text, { disallowedSpecial: [] })], ordinary, `${name}: ${text.slice(0, 30)}`);
      assert.equal(enc.count(text, { disallowedSpecial: [] }), ordinary.length);
      const [withSpecials] = bpe.encode(text, specials);
      assert.deepEqual([...enc.encode(text, { allowedSpecial: 'all' })], withSpecials, `${name}: ${text.slice(0, 30)}`);
      assert.equal(enc.count(text, { allowedSpecial: specials }), withSpecials.length);
      const [one] = bpe.encode(text, ['<|endoftext|>']);
      assert.deepEqual([...enc.encode(text, { allowedSpecial: ['<|endoftext|>'], disallowedSpecial: [] })], one);
      assert.deepEqual([...enc.encode(Buffer.from(text), { allowedSpecial: 'all' })], withSpecials);
      assert.equal(enc.decode(withSpecials), bpe.decode(withSpecials));
    }
  }
});

test('a special-token text is refused by default, with its token and offset', () => {
  const enc = Encoding.get('cl100k_base');
  const cases = [
    // [text, options, token, offset]
    ['a <|endoftext|>', undefined, '<|endoftext|>', 2],
    ['😀<|fim_prefix|>', {}, '<|fim_prefix|>', 2],
    ['<|endoftext|><|fim_prefix|>', { allowedSpecial: ['<|endoftext|>'] }, '<|fim_prefix|>', 13],
    ['x<|endofprompt|>', { disallowedSpecial: ['<|endofprompt|>'] }, '<|endofprompt|>', 1],
  ];
  for (const [text, options, token, offset] of cases) {
    for (const call of [() => enc.encode(text, options), () => enc.count(text, options),
      () => enc.isWithin(text, 1000, options)]) {
      assert.throws(call, (error) => {
        assert.equal(error.constructor, Error);
        assert.equal(error.code, 'DisallowedSpecialToken');
        assert.equal(error.token, token);
        assert.equal(error.offset, offset);
        assert.match(error.message, new RegExp(`${token.replace(/\|/g, '\\|')} at offset ${offset}\\b`));
        return true;
      });
    }
  }
  // Bytes report the byte offset.
  assert.throws(() => enc.encode(Buffer.from('😀<|endoftext|>')), { code: 'DisallowedSpecialToken', offset: 4 });
  // Not refused: listed in disallowedSpecial only, or allowed too (allowed wins).
  const eot = enc.specialTokens['<|endoftext|>'];
  assert.deepEqual([...enc.encode('<|endoftext|>', { disallowedSpecial: ['<|fim_prefix|>'] })],
    brasswick.cl100KBase().encodeOrdinary('<|endoftext|>'));
  assert.deepEqual([...enc.encode('<|endoftext|>', { allowedSpecial: ['<|endoftext|>'], disallowedSpecial: 'all' })], [eot]);
  assert.deepEqual([...enc.encode('<|endoftext|>', { allowedSpecial: new Set(['<|endoftext|>']) })], [eot]);
});

test('isWithin gives the count up to the limit and false past it', () => {
  const enc = Encoding.get('o200k_base');
  const text = 'hello world, again and again';
  const n = enc.count(text);
  for (const [limit, want] of [[0, false], [n - 1, false], [n, n], [n + 5, n], [Number.MAX_SAFE_INTEGER, n]]) {
    assert.equal(enc.isWithin(text, limit), want, `limit ${limit}`);
  }
  assert.equal(enc.isWithin('', 0), 0);
});

test('isWithin on long texts, read from a prefix, agrees with count at every limit', () => {
  // Long enough that a prefix is tried first; pieces and special tokens of
  // every kind at and around the cuts; runs whose tokens are long, so that a
  // first prefix does not decide.
  const unit = 'Lorem ipsum dolor sit amet, 東京タワー 😀😀 x=[1,2,3];\n\n   <|endoftext|>';
  const texts = [
    unit.repeat(3000),
    ' '.repeat(70000) + 'end',
    'ab'.repeat(40000),
    '<|endoftext|>'.repeat(9000),
    '😀'.repeat(30000),
  ];
  for (const name of ['cl100k_base', 'o200k_base']) {
    const enc = Encoding.get(name);
    for (const text of texts) {
      for (const options of [{ allowedSpecial: 'all' }, { disallowedSpecial: [] }]) {
        const n = enc.count(text, options);
        const bytes = Buffer.from(text);
        for (const limit of [0, 1, 7, 100, 1000, Math.floor(n / 2), n - 1, n, n + 1]) {
          const want = n <= limit ? n : false;
          assert.equal(enc.isWithin(text, limit, options), want, `${name} ${text.slice(0, 12)} ${limit}`);
          assert.equal(enc.isWithin(bytes, limit, options), want, `${name} bytes ${text.slice(0, 12)} ${limit}`);
        }
      }
    }
  }
});

test('isWithin is exact when the prefix it reads first cuts a special token in two', () => {
  // Runs of spaces are many bytes per token, so the texts are longer than a
  // first prefix; sweeping the length moves that prefix's cut over every byte
  // of the final special token, which read cut in two is several ordinary
  // tokens.
  const enc = Encoding.get('cl100k_base');
  const options = { allowedSpecial: 'all' };
  const run = `${' '.repeat(59)}x`;
  for (let length = 2000; length < 9000; length += 1) {
    const text = `${run.repeat(Math.floor(length / 60))}${' '.repeat(length % 60)}x<|endoftext|>`;
    const n = enc.count(text, options);
    assert.equal(enc.isWithin(text, n, options), n, `length ${length}`);
    assert.equal(enc.isWithin(text, n - 1, options), false, `length ${length}`);
  }
});

test('byte input is read as UTF-8; invalid bytes fail with their offset unless lossy', () => {
  const enc = Encoding.get('cl100k_base');
  const bytes = Buffer.from([0x61, 0x62, 0xff, 0x63, 0xe4, 0xbd]);
  for (const call of [() => enc.encode(bytes), () => enc.count(bytes), () => enc.isWithin(bytes, 5)]) {
    assert.throws(call, { code: 'InvalidUtf8', message: /from index 2$/ });
  }
  const lossy = 'ab\ufffdc\ufffd';
  assert.deepEqual([...enc.encode(bytes, { lossy: true })], brasswick.cl100KBase().encodeOrdinary(lossy));
  assert.equal(enc.count(bytes, { lossy: true }), enc.count(lossy));
  // A view into a larger buffer reads only its own bytes.
  const outer = Buffer.from('<|endoftext|>hello world<|endoftext|>');
  assert.equal(enc.decode(enc.encode(outer.subarray(13, 24))), 'hello world');
});

test('decode is strict, with distinct codes, and lossy on request', () => {
  const enc = Encoding.get('cl100k_base');
  const bpe = brasswick.cl100KBase();
  const emoji = [...enc.encode('😀')]; // two tokens, neither valid UTF-8 alone
  assert.equal(emoji.length, 2);
  assert.throws(() => enc.decode([emoji[0]]), (e) => e.code === 'InvalidUtf8' &&
    e.message === (() => { try { bpe.decode([emoji[0]]); } catch (m) { return m.message; } })());
  assert.throws(() => enc.decode([15339, 100300]), { code: 'UnknownToken', message: 'Invalid token for decoding: 100300' });
  assert.equal(enc.decode([emoji[0]], { lossy: true }), '\ufffd');
  assert.equal(enc.decode(new Uint32Array(emoji)), '😀');
  assert.deepEqual([...enc.decodeBytes([emoji[0]])], [...Buffer.from('😀').subarray(0, 3)]);
  assert.ok(enc.decodeBytes([]) instanceof Uint8Array);
  assert.equal(enc.decode([]), '');
});

test('tokens that are not integers in range fail with a RangeError naming the index', () => {
  const enc = Encoding.get('o200k_base');
  for (const bad of [NaN, Infinity, -1, 1.5, 2 ** 32, 2 ** 32 + 24912]) {
    assert.throws(() => enc.decode([24912, bad]), { name: 'RangeError', message: /"tokens\[1\]"/ });
    assert.throws(() => enc.decodeBytes([bad]), { name: 'RangeError', message: /"tokens\[0\]"/ });
  }
  assert.throws(() => enc.decode([24912, '5']), { name: 'TypeError', message: /"tokens\[1\]"/ });
  assert.equal(enc.decode(new Float64Array([24912])), 'hello');
});

test('an array of tokens is read as far as it holds tokens, whatever length it claims', () => {
  const enc = Encoding.get('o200k_base');
  // Lengths around the result's first size and its doublings, each token kept in place.
  for (const n of [1, 2 ** 20 - 1, 2 ** 20, 2 ** 20 + 1, 2 ** 21 + 3]) {
    const tokens = Array.from({ length: n }, (_, i) => (i % 7 === 0 ? 24912 : 1));
    assert.equal(enc.decode(tokens), enc.decode(Uint32Array.from(tokens)), `length ${n}`);
  }
  // A sparse array claiming 2^32 - 1 elements fails at its first hole, before
  // anything of that size is made (a result sized by the claim is 16 GB).
  const sparse = [24912, 1];
  sparse.length = 2 ** 32 - 1;
  for (let i = 0; i < 50; i++) {
    assert.throws(() => enc.decode(sparse), { name: 'TypeError', message: /"tokens\[2\]"/ });
  }
});

test('Encoding.get and forModel share one instance per encoding; unknown names list the encodings', () => {
  assert.equal(Encoding.forModel('gpt-4o'), Encoding.get('o200k_base'));
  assert.equal(Encoding.forModel('gpt-4'), Encoding.get('cl100k_base'));
  assert.deepEqual(Encoding.names, ['r50k_base', 'p50k_base', 'p50k_edit', 'cl100k_base', 'o200k_base', 'o200k_harmony']);
  const list = Encoding.names.join(', ');
  assert.throws(() => Encoding.get('cl100k'), { code: 'UnknownEncoding', message: `Unknown encoding "cl100k"; the encodings are ${list}` });
  assert.throws(() => Encoding.forModel('no-such-model'), { code: 'UnknownModel', message: new RegExp(list) });
  assert.throws(() => new Encoding(), TypeError);
});

test('an encoding describes itself, read-only', () => {
  const expected = {
    r50k_base: [50257, 50256], p50k_base: [50281, 50280], p50k_edit: [50284, 50283],
    cl100k_base: [100261, 100276], o200k_base: [200000, 200018],
  };
  for (const [name, enc, bpe] of encodings()) {
    assert.equal(enc.name, name);
    assert.deepEqual([enc.vocabularySize, enc.maxTokenValue], expected[name], name);
    assert.deepEqual(Object.keys(enc.specialTokens).sort(), bpe.specialTokens().sort());
    for (const [token, rank] of Object.entries(enc.specialTokens)) assert.deepEqual(bpe.encode(token, [token])[0], [rank]);
    assert.ok(Object.isFrozen(enc.specialTokens));
    assert.throws(() => { 'use strict'; enc.name = 'x'; }, TypeError);
    assert.match(util.inspect(enc), new RegExp(`^Encoding \\{ name: '${name}'`));
  }
});

test('every bad argument is a TypeError or RangeError naming it', () => {
  const enc = Encoding.get('cl100k_base');
  const cases = [
    // [call, error class, name in the message]
    [() => enc.encode(5), TypeError, '"text"'],
    [() => enc.count(null), TypeError, '"text"'],
    [() => enc.encode(new Uint16Array(2)), TypeError, '"text"'],
    [() => enc.encode('x', 'all'), TypeError, '"options"'],
    [() => enc.encode('x', { allowedSpecial: 'some' }), TypeError, '"allowedSpecial"'],
    [() => enc.encode('x', { allowedSpecial: 5 }), TypeError, '"allowedSpecial"'],
    [() => enc.encode('x', { allowedSpecial: [5] }), TypeError, '"allowedSpecial element"'],
    [() => enc.encode('x', { allowedSpecial: ['<|nope|>'] }), RangeError, '"allowedSpecial"'],
    [() => enc.count('x', { disallowedSpecial: null }), TypeError, '"disallowedSpecial"'],
    [() => enc.count('x', { disallowedSpecial: ['<|im_start|>'] }), RangeError, '"disallowedSpecial"'],
    [() => enc.encode(Buffer.from('x'), { lossy: 'yes' }), TypeError, '"options.lossy"'],
    [() => enc.isWithin('x'), TypeError, '"limit"'],
    [() => enc.isWithin('x', -1), RangeError, '"limit"'],
    [() => enc.isWithin('x', 1.5), RangeError, '"limit"'],
    [() => enc.isWithin('x', NaN), RangeError, '"limit"'],
    [() => enc.decode('abc'), TypeError, '"tokens"'],
    [() => enc.decode([1], { lossy: 1 }), TypeError, '"options.lossy"'],
    [() => Encoding.get(), TypeError, '"name"'],
    [() => Encoding.forModel(4), TypeError, '"model"'],
    [() => Encoding.prototype.count.call({}, 'x'), TypeError, 'receiver'],
  ];
  for (const [call, type, name] of cases) {
    assert.throws(call, (error) => error.constructor === type && error.message.includes(name), String(call));
  }
});

test('require and import of brasswick/encoding give the same class, and the main entry is unchanged', () => {
  const { spawnSync } = require('node:child_process');
  const script = `
    import { createRequire } from 'node:module';
    import * as esm from 'brasswick/encoding';
    import main from 'brasswick';
    const require = createRequire(import.meta.url);
    const cjs = require('brasswick/encoding');
    console.log(JSON.stringify({
      same: esm.Encoding === cjs.Encoding && esm.default === cjs,
      named: Object.keys(esm).filter((k) => k !== 'default').sort(),
      exported: Object.keys(cjs).sort(),
      mainKeys: Object.keys(main),
      count: esm.Encoding.get('cl100k_base').count('hello world'),
    }));`;
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', script], { cwd: root, encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const seen = JSON.parse(result.stdout);
  assert.ok(seen.same);
  assert.deepEqual(seen.named, seen.exported);
  assert.deepEqual(seen.mainKeys, Object.keys(brasswick));
  assert.equal(seen.count, 2);
});
