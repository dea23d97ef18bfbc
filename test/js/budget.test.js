'use strict';
// Text by token budget: truncate, chunks, offsets and streaming decode, held
// as properties against count, encode and decode over a varied set of texts
// and every encoding.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..', '..');
const { Encoding } = require(path.join(root, 'lib', 'encoding'));

// Scripts, emoji with modifiers and joiners, combining marks, CR LF, runs of
// white space, contractions, digits, long pieces, a lone surrogate.
const TEXTS = [
  'The quick brown fox. It\'s 12:45, isn\'t it? I\'LL SEE, you\'d\'ve... "Done." Next!\nNew line',
  '你好，世界。こんにちは世界。안녕하세요 세계. Привет, мир! مرحبا بالعالم नमस्ते दुनिया',
  '😀👍🏽 👨‍👩‍👧 🇫🇷🏳️‍🌈 family e\u0301 a\u030a o\u0308\u0301 Z\u0351\u0357a\u033el',
  'line one\r\nline two\r\n\r\n\tindented\n\n\n   trailing   \r\n  \t x',
  ' '.repeat(120) + 'x' + '\n'.repeat(40) + '\t'.repeat(12) + ' y  \n\n z',
  'function f(a, b) {\n\treturn a.map((x) => x * 2) ?? [];\n}\n// 0xDEADBEEF 1234567890\n',
  'a'.repeat(400) + '7'.repeat(40) + ' HTTPServer2Go JSONParser',
  'lone \ud800 surrogates \udc00 and a pair \ud83d\ude00 end\ud83d',
];

const encodings = () => Encoding.names.map((name) => [name, Encoding.get(name)]);
const ordinary = { disallowedSpecial: [] };

// UTF-16 lengths of the prefixes that end at each token boundary of the text
// that is also a character boundary (0 included).
function boundaries(enc, text) {
  const tokens = enc.encode(text, ordinary);
  const out = [0];
  for (let k = 1; k <= tokens.length; k++) {
    let prefix;
    try {
      prefix = enc.decode(tokens.subarray(0, k));
    } catch {
      continue; // ends inside a character
    }
    out.push(prefix.length);
  }
  return out;
}

test('truncate fits, is a prefix at a boundary, and no longer boundary fits', () => {
  for (const [name, enc] of encodings()) {
    for (const text of TEXTS) {
      const ends = boundaries(enc, text);
      const total = enc.count(text, ordinary);
      for (const budget of [1, 2, 3, 5, Math.floor(total / 3), total - 1, total]) {
        const cut = enc.truncate(text, budget, ordinary);
        const where = `${name} budget ${budget}: ${JSON.stringify(text.slice(0, 40))}`;
        assert.ok(text.startsWith(cut), where);
        assert.ok(ends.includes(cut.length), `${where}: ends at ${cut.length}, not at a boundary`);
        assert.ok(enc.count(cut, ordinary) <= budget, where);
        for (const longer of ends) {
          if (longer > cut.length) assert.ok(enc.count(text.slice(0, longer), ordinary) > budget, `${where}: ${longer} fits`);
        }
      }
    }
  }
});

test('truncate gives the same string back when it fits, and empty for 0', () => {
  const enc = Encoding.get('o200k_base');
  const text = `${TEXTS[0]} `.repeat(3);
  assert.equal(enc.truncate(text, enc.count(text)), text);
  assert.equal(enc.truncate(text, 10 ** 9), text);
  assert.equal(enc.truncate(text, 0), '');
  assert.equal(enc.truncate('', 5), '');
});

test('truncate of a long text reads only its start, and agrees with the whole', () => {
  const enc = Encoding.get('cl100k_base');
  const unit = 'Words follow words, line after line; some are long, like internationalisation.\n';
  const text = unit.repeat(20000);
  for (const budget of [1, 7, 100, 1000, 5000]) {
    const cut = enc.truncate(text, budget);
    assert.equal(enc.count(cut), budget);
    const next = enc.truncate(text.slice(0, cut.length + unit.length * 2), budget);
    assert.equal(next, cut);
  }
});

test('a refused special token is an error when it begins inside the prefix returned', () => {
  const enc = Encoding.get('cl100k_base');
  const text = 'hello world <|endoftext|> more';
  assert.equal(enc.truncate(text, 2), 'hello world');
  for (const budget of [3, 4, 8]) {
    assert.throws(() => enc.truncate(text, budget), { code: 'DisallowedSpecialToken', offset: 12 });
  }
  assert.equal(enc.truncate(text, 4, { allowedSpecial: ['<|endoftext|>'] }), 'hello world <|endoftext|>');
  assert.equal(enc.count(enc.truncate(text, 5, ordinary), ordinary), 5);
});

test('chunks round-trip, fit the budget, and overlap as asked', () => {
  for (const [name, enc] of encodings()) {
    for (const text of TEXTS) {
      const ends = boundaries(enc, text);
      for (const [maxTokens, overlap] of [[4, 0], [5, 2], [16, 0], [16, 5], [64, 63]]) {
        const where = `${name} ${maxTokens}/${overlap}: ${JSON.stringify(text.slice(0, 40))}`;
        const chunks = enc.chunks(text, { maxTokens, overlap, disallowedSpecial: [] });
        assert.equal(chunks[0].start, 0, where);
        assert.equal(chunks.at(-1).end, text.length, where);
        let covered = '';
        chunks.forEach((chunk, i) => {
          assert.equal(text.slice(chunk.start, chunk.end), chunk.text, where);
          assert.ok(ends.includes(chunk.start) && ends.includes(chunk.end), where);
          assert.equal(enc.count(chunk.text, ordinary), chunk.tokens, where);
          assert.ok(chunk.tokens <= maxTokens, where);
          if (i > 0) {
            const before = chunks[i - 1];
            assert.ok(chunk.start > before.start && chunk.start <= before.end, where);
            if (overlap === 0) assert.equal(chunk.start, before.end, where);
          }
          covered += text.slice(Math.max(chunk.start, covered.length), chunk.end);
        });
        assert.equal(covered, text, where);
      }
    }
  }
});

test('chunk ends prefer a line break or a sentence end near the budget', () => {
  const enc = Encoding.get('cl100k_base');
  const words = Array.from({ length: 95 }, (_, i) => ` w${i % 10}`).join('');
  const cases = [
    [`${words}.\n${words}${words}`, (t) => t.endsWith('.\n')],
    [`${words}. Next${words}${words}`, (t) => t.endsWith('.')],
    [`${words}${words}${words}`, (t, tokens) => tokens === 200],
  ];
  for (const [text, ok] of cases) {
    const [first] = enc.chunks(text, { maxTokens: 200 });
    assert.ok(ok(first.text, first.tokens), JSON.stringify(first.text.slice(-20)));
  }
});

test('offsets: the ranks of encode, starts non-decreasing, each in the character it names', () => {
  for (const [name, enc] of encodings()) {
    for (const text of TEXTS) {
      const { tokens, starts } = enc.offsets(text, ordinary);
      assert.deepEqual(tokens, enc.encode(text, ordinary), name);
      assert.equal(starts.length, tokens.length);
      // Byte offset of each UTF-16 index in the UTF-8 the text encodes to.
      const byteAt = new Map();
      let bytes = 0;
      for (let i = 0; i <= text.length;) {
        byteAt.set(i, bytes);
        if (i === text.length) break;
        const c = text.codePointAt(i);
        const paired = c > 0xFFFF;
        bytes += Buffer.byteLength(String.fromCodePoint(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c));
        i += paired ? 2 : 1;
      }
      let at = 0;
      for (let i = 0; i < tokens.length; i++) {
        if (i > 0) assert.ok(starts[i] >= starts[i - 1], name);
        const first = byteAt.get(starts[i]);
        const next = text.codePointAt(starts[i]) > 0xFFFF ? starts[i] + 2 : starts[i] + 1;
        assert.ok(first !== undefined && first <= at && at < byteAt.get(next),
          `${name}: token ${i} at byte ${at} is not in the character at ${starts[i]}`);
        at += enc.decodeBytes([tokens[i]]).length;
      }
    }
  }
});

test('streaming decode, one rank at a time and in random splits, equals decode', () => {
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (const [name, enc] of encodings()) {
    const texts = [...TEXTS.map((t) => enc.encode(t, ordinary))];
    // Ranks at random: many are parts of characters, and some never finish.
    texts.push(Uint32Array.from({ length: 400 }, () => random(enc.vocabularySize - 300)));
    for (const tokens of texts) {
      const want = enc.decode(tokens, { lossy: true });
      const one = enc.decoder();
      let got = '';
      for (const rank of tokens) got += one.write([rank]);
      assert.equal(got + one.end(), want, name);
      for (let round = 0; round < 5; round++) {
        const split = enc.decoder();
        let parts = '';
        for (let i = 0; i < tokens.length;) {
          const n = random(6);
          parts += split.write(round % 2 ? Array.from(tokens.subarray(i, i + n)) : tokens.subarray(i, i + n));
          i += n;
        }
        assert.equal(parts + split.end(), want, name);
      }
    }
  }
});

test('a decoder holds a split character, and ends it by its option', () => {
  const enc = Encoding.get('cl100k_base');
  const emoji = enc.encode('😀'); // two ranks: the emoji's bytes are split
  assert.equal(emoji.length, 2);
  const decoder = enc.decoder();
  assert.equal(decoder.write([emoji[0]]), '');
  assert.equal(decoder.write([emoji[1]]), '😀');
  assert.equal(decoder.write([emoji[0]]), '');
  assert.equal(decoder.end(), '\ufffd');
  assert.equal(decoder.end(), '', 'end starts a new stream');
  const fatal = enc.decoder({ fatal: true });
  fatal.write([emoji[0]]);
  assert.throws(() => fatal.end(), { code: 'InvalidUtf8' });
  assert.equal(fatal.write(emoji), '😀', 'usable after the failure');
  assert.throws(() => fatal.write([emoji[1]]), { code: 'InvalidUtf8' });
});

test('a decoder refuses what decode refuses, with the same error, and stays usable', () => {
  const enc = Encoding.get('o200k_base');
  const hello = [...enc.encode('hello')];
  for (const bad of [[enc.maxTokenValue + 1], [-1], [1.5], ['7'], 'text', null]) {
    let want;
    try {
      enc.decode(bad);
    } catch (error) {
      want = error;
    }
    assert.ok(want, `decode refuses ${JSON.stringify(bad)}`);
    const decoder = enc.decoder();
    assert.equal(decoder.write(hello.slice(0, 0)), '');
    assert.throws(() => decoder.write(Array.isArray(bad) ? [...hello, ...bad] : bad), (error) => {
      assert.equal(error.constructor, want.constructor);
      assert.equal(error.message, want.message.replace(/tokens\[0\]/, `tokens[${hello.length}]`));
      assert.equal(error.code, want.code);
      return true;
    });
    assert.equal(decoder.write(hello) + decoder.end(), 'hello');
  }
});

test('decoderStream turns ranks into text as a web stream', async () => {
  const enc = Encoding.get('cl100k_base');
  const text = '😀 streamed text, 中文 and more 👨‍👩‍👧';
  const tokens = [...enc.encode(text)];
  const source = new ReadableStream({
    start(controller) {
      for (const rank of tokens) controller.enqueue(rank % 2 ? [rank] : rank);
      controller.close();
    },
  });
  let got = '';
  for await (const piece of source.pipeThrough(enc.decoderStream())) {
    assert.equal(typeof piece, 'string');
    assert.ok(piece.length > 0);
    got += piece;
  }
  assert.equal(got, text);
});

test('arguments are checked', () => {
  const enc = Encoding.get('cl100k_base');
  const cases = [
    [() => enc.truncate(42, 1), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => enc.truncate(Buffer.from('x'), 1), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => enc.truncate('x'), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => enc.truncate('x', -1), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => enc.truncate('x', 1.5), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => enc.truncate('x', 1, { allowedSpecial: ['<|nope|>'] }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => enc.truncate('x', 0, 'all'), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => enc.chunks('x'), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => enc.chunks('x', {}), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => enc.chunks('x', { maxTokens: 0 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => enc.chunks('x', { maxTokens: 4, overlap: 4 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => enc.chunks('x', { maxTokens: 4, overlap: -1 }), RangeError, 'ERR_OUT_OF_RANGE'],
    [() => enc.chunks('x', { maxTokens: 4, overlap: '1' }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => enc.chunks('😀', { maxTokens: 1 }), Error, 'GenericFailure'],
    [() => enc.offsets(null), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => enc.offsets('<|endoftext|>'), Error, 'DisallowedSpecialToken'],
    [() => enc.decoder({ fatal: 1 }), TypeError, 'ERR_INVALID_ARG_TYPE'],
    [() => Encoding.prototype.truncate.call({}, 'x', 1), TypeError, undefined],
  ];
  for (const [call, type, code] of cases) {
    assert.throws(call, (error) => error.constructor === type && error.code === code, call.toString());
  }
  assert.deepEqual(enc.chunks('', { maxTokens: 3 }), []);
});

test('offsets and truncate count lone surrogates as encode does, in the original string', () => {
  const enc = Encoding.get('o200k_base');
  const text = 'a\ud800b \udc00\ud83d\ude00';
  const { starts } = enc.offsets(text);
  assert.deepEqual(enc.offsets(text).tokens, enc.encode(text));
  for (const start of starts) assert.ok(start < text.length);
  assert.equal(enc.truncate(text, enc.count(text)), text);
  const cut = enc.truncate(text, 2);
  assert.ok(text.startsWith(cut) && enc.count(cut) <= 2);
});

test('a decoder given anything returns text or throws an Error, and goes on decoding', () => {
  const enc = Encoding.get('cl100k_base');
  const hello = [...enc.encode('hello')];
  const emoji = [...enc.encode('😀')];
  const sparse = [];
  sparse[5] = 1;
  const odd = [undefined, null, 7, '7', [], [null], sparse, [1, 'a'], [2 ** 32], [-0], [NaN], new Float64Array([1.5]),
    new Int32Array([-1]), new Uint8Array([1, 2]), new BigUint64Array(1), new Proxy([1], {}), { length: 2, 0: 1, 1: 2 },
    new Proxy([], { get() { throw new Error('proxy'); } }), [enc.maxTokenValue], [enc.maxTokenValue + 1]];
  for (const fatal of [false, true]) {
    const decoder = enc.decoder({ fatal });
    for (const value of odd) {
      decoder.write([emoji[0]]); // something held while the odd value arrives
      try {
        assert.equal(typeof decoder.write(value), 'string');
      } catch (error) {
        assert.ok(error instanceof Error, String(error));
      }
      try {
        decoder.end();
      } catch (error) {
        assert.equal(error.code, 'InvalidUtf8');
      }
      assert.equal(decoder.write(hello) + decoder.end(), 'hello');
    }
  }
});
