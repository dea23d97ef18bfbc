'use strict';
// Converting JavaScript values for the engine, and the errors that come back.
const test = require('node:test');
const assert = require('node:assert/strict');
const brasswick = require('../..');
const { throwsWith, textFailure } = require('./assertions');

const { getContextSize, getBpeFromTokenizer, Tokenizer } = brasswick;

test('a value that is not a string is rendered in the conversion message', () => {
  const cases = [
    [42, 'Number 42 '],
    [1.5, 'Number 1.5 '],
    [-0, 'Number 0 '],
    [NaN, 'Number NaN '],
    [true, 'Boolean true '],
    [undefined, 'Undefined'],
    [null, 'Null'],
    [[1, 2], 'Object [1,2]'],
    [{ a: 'b' }, 'Object {"a":"b"}'],
    [{ toJSON: () => 'custom' }, 'Object "custom"'],
    [{ toJSON: () => undefined }, 'Object undefined'],
    [function foo() {}, 'function foo(..) '],
    [() => {}, 'function anonymous(..) '],
    [Symbol('s'), 'Symbol'],
    [10n, 'Unknown'],
  ];
  for (const [value, rendering] of cases) {
    throwsWith(() => getContextSize(value), textFailure(rendering), 'StringExpected');
  }
});

test('a missing argument reads as undefined', () => {
  throwsWith(() => getContextSize(), textFailure('Undefined'), 'StringExpected');
});

test('an exception raised while rendering is what the caller gets', () => {
  const thrown = new RangeError('from toJSON');
  assert.throws(
    () => getContextSize({ toJSON() { throw thrown; } }),
    (error) => error === thrown,
  );
  // JSON.stringify's own failures pass through too.
  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => getContextSize(cyclic), TypeError);
  assert.throws(() => getContextSize({ big: 1n }), TypeError);
});

test('a thrown value that is not an error becomes a GenericFailure with its text', () => {
  throwsWith(() => getContextSize({ toJSON() { throw 'plain text'; } }), 'plain text', 'GenericFailure');
  throwsWith(() => getContextSize({ toJSON() { throw { toString: () => 'object text' }; } }), 'object text',
    'GenericFailure');
});

test('JSON.stringify is fetched afresh for every rendering', (t) => {
  const original = JSON.stringify;
  t.after(() => { JSON.stringify = original; });
  JSON.stringify = () => 'replaced';
  throwsWith(() => getContextSize({}), textFailure('Object replaced'), 'StringExpected');
  const thrown = new Error('stringify failed');
  JSON.stringify = () => { throw thrown; };
  assert.throws(() => getContextSize([]), (error) => error === thrown);
});

test('a function name getter that throws wins over the conversion error', () => {
  const thrown = new Error('name getter');
  const fn = () => {};
  Object.defineProperty(fn, 'name', { get() { throw thrown; } });
  assert.throws(() => getContextSize(fn), (error) => error === thrown);
});

test('strings convert completely, lone surrogates as U+FFFD', () => {
  assert.equal(typeof getContextSize('gpt-4'), 'number');
  const bpe = brasswick.cl100KBase();
  assert.equal(bpe.decode(bpe.encodeOrdinary('a\uD800b')), 'a\uFFFDb');
  const long = 'é'.repeat(100000);
  assert.equal(bpe.decode(bpe.encodeOrdinary(long)), long);
});

test('strings cross both ways as Node itself converts them', () => {
  // Node's Buffer conversions are the reference: ranks of a string equal the
  // ranks of its UTF-8 bytes, and a decoded text equals those bytes read
  // back. The cases sit around the one-call read's 16,384 units (longer
  // strings cross in slices of that many), with pairs and lone surrogates at
  // the edges, around the eight-unit steps, and around the end of that
  // call's 49,152 bytes of room, whose output a longer string keeps.
  const { Encoding } = require('../../lib/encoding');
  const enc = Encoding.get('cl100k_base');
  const bpe = brasswick.cl100KBase();
  const edge = 16384;
  const cases = [
    '', 'a', 'abcdefgh', 'abcdefg\u00e9', 'caf\u00e9 \u4e2d\u6587 \ud83c\udf89', '\u00ff'.repeat(9), '\u0100\u07ff\u0800\uffff',
    '\ud800', '\udc00x', 'x\ud800', '\udfff\ud800', '\ud83d\ud83d\ude00', 'abcdefg\ud83d\ude00',
    'x'.repeat(edge - 1), 'x'.repeat(edge), 'x'.repeat(edge + 1),
    'x'.repeat(edge - 1) + '\ud83d\ude00', 'x'.repeat(edge - 1) + '\ud800', 'x'.repeat(edge - 2) + '\u00e9\u4e2d',
    '\u4e2d'.repeat(edge + 7), 'a\ud800'.repeat(edge), 'a' + '\ud83c\udf89'.repeat(3 * edge), 'ab' + '\ud83c\udf89'.repeat(edge),
  ];
  for (let short = 1; short <= 6; short++) {
    for (const at of ['\ud83d\ude00', '\ud800', '\udc00', '\u4e2d', '\u00e9']) cases.push(`${'x'.repeat(3 * edge - short)}${at}tail\ud83d\ude00`);
  }
  for (const text of cases) {
    const label = `${text.length} units from ${JSON.stringify(text.slice(0, 12))}`;
    const bytes = Buffer.from(text, 'utf8');
    const ranks = bpe.encodeOrdinary(text);
    assert.deepEqual(ranks, bpe.encodeOrdinary(bytes.toString('utf8')), label);
    assert.deepEqual([...enc.encode(text, { disallowedSpecial: [] })], [...enc.encode(bytes, { disallowedSpecial: [] })], label);
    assert.equal(enc.count(text, { disallowedSpecial: [] }), ranks.length, label);
    assert.equal(bpe.decode(ranks), bytes.toString('utf8'), label);
    assert.equal(enc.decode(ranks), bytes.toString('utf8'), label);
  }
});

test('long decoded texts are ordinary strings to every observer, and outlive later decodes', () => {
  // Texts of this size may be handed to V8 in the module's own memory; one
  // of each kind (ASCII, other text, Latin-1 beyond ASCII, astral), held while
  // others are made and dropped and the collector runs.
  const bpe = brasswick.o200KBase();
  const line = (n, extra) => `line ${n}: the quick brown fox jumps over the lazy dog${extra}\n`;
  const make = (extra, lines) => Array.from({ length: lines }, (_, n) => line(n, extra)).join('');
  const texts = [make('', 2000), make(' – a dash', 2000), make(' – café', 2000), make(' \u00e9t\u00e9', 2000), make(' 🎉', 2000)];
  const held = texts.map((text) => [text, bpe.decode(bpe.encodeOrdinary(text))]);
  for (let round = 0; round < 20; round += 1) {
    for (const [text] of held) bpe.decode(bpe.encodeOrdinary(text));
    globalThis.gc?.();
  }
  for (const [text, decoded] of held) {
    const label = JSON.stringify(text.slice(-12));
    assert.equal(typeof decoded, 'string', label);
    assert.ok(decoded === text, label);
    assert.equal(decoded.length, text.length, label);
    assert.equal(Buffer.from(decoded, 'utf8').toString('utf8'), text, label);
    assert.equal(Buffer.from(decoded, 'utf16le').toString('utf16le'), text, label);
    assert.equal(JSON.parse(JSON.stringify({ decoded })).decoded, text, label);
    assert.equal(`<${decoded}>`, `<${text}>`, label);
    assert.equal(decoded + decoded, text + text, label);
    assert.equal(structuredClone(decoded), text, label);
    assert.equal(decoded.at(-2), text.at(-2), label);
    assert.equal(decoded.indexOf('line 1999'), text.indexOf('line 1999'), label);
    assert.deepEqual(decoded.split('\n').slice(-3), text.split('\n').slice(-3), label);
    assert.equal(new Map([[text, 1]]).get(decoded), 1, label);
    assert.deepEqual(bpe.encodeOrdinary(decoded), bpe.encodeOrdinary(text), label);
  }
});

test('numbers convert to a Tokenizer, truncated and range-checked', () => {
  const same = (a, b) => assert.deepEqual(a.specialTokens().sort(), b.specialTokens().sort());
  same(getBpeFromTokenizer(Tokenizer.Cl100kBase), getBpeFromTokenizer(1));
  same(getBpeFromTokenizer(1.9), brasswick.cl100KBase());
  same(getBpeFromTokenizer(2 ** 32 + 4), brasswick.p50KEdit());
  const outOfRange = [6, -1, 2 ** 31, -(2 ** 31), 2 ** 32 - 1];
  for (const n of outOfRange) {
    const shown = n | 0;
    throwsWith(() => getBpeFromTokenizer(n), `value \`${shown}\` does not match any variant of enum \`Tokenizer\``,
      'InvalidArg');
  }
});

test('a non-number Tokenizer names its type inside the enumeration message', () => {
  const cases = [
    ['1', 'String'],
    [undefined, 'Undefined'],
    [null, 'Null'],
    [{}, 'Object'],
    [true, 'Boolean'],
    [1n, 'Unknown'],
  ];
  for (const [value, type] of cases) {
    throwsWith(() => getBpeFromTokenizer(value),
      'Failed to convert napi value into enum `Tokenizer`. NumberExpected, ' +
        `Failed to convert JavaScript value of type \`${type}\` into a signed 32-bit integer`,
      'NumberExpected');
  }
});

test('every thrown code is a status name', () => {
  const names = new Set(['InvalidArg', 'StringExpected', 'NumberExpected', 'BooleanExpected', 'GenericFailure']);
  const bpe = brasswick.cl100KBase();
  const calls = [
    () => getContextSize(1),
    () => getBpeFromTokenizer('x'),
    () => getBpeFromTokenizer(9),
    () => bpe.decode([{}]),
    () => bpe.decode([999999999]),
    () => bpe.splitByToken('a', 'yes'),
  ];
  for (const call of calls) {
    assert.throws(call, (error) => names.has(error.code));
  }
});

test('a long rendering is cut after 200 UTF-16 units with an ellipsis, a short one kept whole', () => {
  const cut = (text) => {
    const pairAtCut = /^[\uD800-\uDBFF][\uDC00-\uDFFF]$/.test(text.slice(199, 201));
    return `${text.slice(0, pairAtCut ? 199 : 200)}\u2026`;
  };
  const emoji = { a: '😀'.repeat(150) };
  const straddling = { ab: '😀'.repeat(150) }; // a pair at units 199 and 200
  const cases = [
    [Buffer.from('hi'), `Object ${JSON.stringify(Buffer.from('hi'))}`],
    [Buffer.alloc(0), 'Object {"type":"Buffer","data":[]}'],
    // 200 units exactly, then one more.
    [{ a: 'x'.repeat(192) }, `Object {"a":"${'x'.repeat(192)}"}`],
    [{ a: 'x'.repeat(193) }, `Object ${cut(JSON.stringify({ a: 'x'.repeat(193) }))}`],
    [Buffer.alloc(100, 255), `Object ${cut(JSON.stringify(Buffer.alloc(100, 255)))}`],
    [new Uint8Array(300), `Object ${cut(JSON.stringify(new Uint8Array(300)))}`],
    // A pair is never split; a lone surrogate reads as U+FFFD.
    [emoji, `Object ${cut(JSON.stringify(emoji))}`],
    [straddling, `Object ${JSON.stringify(straddling).slice(0, 199)}\u2026`],
  ];
  const named = (name) => Object.defineProperty(() => {}, 'name', { value: name });
  cases.push([named('n'.repeat(500)), `function ${'n'.repeat(200)}\u2026(..) `]);
  cases.push([named('\uD800'.repeat(300)), `function ${'\uFFFD'.repeat(200)}\u2026(..) `]);
  for (const [value, rendering] of cases) {
    throwsWith(() => getContextSize(value), textFailure(rendering), 'StringExpected');
  }
});

test('a 50 MB Buffer passed for text fails at once with a short message', () => {
  const buffer = Buffer.alloc(50e6, 97);
  const before = process.memoryUsage().rss;
  const started = process.hrtime.bigint();
  const head = JSON.stringify(buffer.subarray(0, 100)).slice(0, 200);
  throwsWith(() => brasswick.cl100KBase().encodeOrdinary(buffer), textFailure(`Object ${head}\u2026`), 'StringExpected');
  assert.ok(process.hrtime.bigint() - started < 2_000_000_000n, 'without serialising the whole Buffer');
  assert.ok(process.memoryUsage().rss - before < 64 * 1024 * 1024, 'without a dump of it in memory');
});

test('a Buffer whose serialisation the program changed is rendered through JSON.stringify', () => {
  const buffer = Buffer.alloc(300, 1);
  let setterCalls = 0;
  const patch = (object, key, descriptor) => {
    const saved = Object.getOwnPropertyDescriptor(object, key);
    Object.defineProperty(object, key, { configurable: true, writable: true, ...descriptor });
    return () => (saved ? Object.defineProperty(object, key, saved) : delete object[key]);
  };
  const cases = [
    ['own toJSON', () => patch(buffer, 'toJSON', { value: () => 'own' })],
    ['replaced Buffer.prototype.toJSON', () => patch(Buffer.prototype, 'toJSON', { value: () => 'proto' })],
    ['Object.prototype.toJSON', () => patch(Object.prototype, 'toJSON', { value: () => 'object' })],
    ['replaced JSON.stringify', () => patch(JSON, 'stringify', { value: () => 'replaced' })],
    ['index setter on Array.prototype', () => {
      Object.defineProperty(Array.prototype, 0, { configurable: true, set() { setterCalls += 1; } });
      return () => delete Array.prototype[0];
    }],
  ];
  for (const [name, setup] of cases) {
    const undo = setup();
    try {
      const json = JSON.stringify(buffer);
      const rendering = json.length > 200 ? `${json.slice(0, 200)}\u2026` : json;
      throwsWith(() => getContextSize(buffer), textFailure(`Object ${rendering}`), 'StringExpected');
    } catch (error) {
      error.message = `${name}: ${error.message}`;
      throw error;
    } finally {
      undo();
    }
  }
  assert.equal(setterCalls, 2, 'the setter ran for the module\'s serialisation as for the test\'s own');
});

test('strings around the size read in one call arrive whole', () => {
  const bpe = brasswick.cl100KBase();
  // 16,384 UTF-16 units fit the one-call buffer at 3 bytes each; a pair takes 4.
  for (const unit of ['a', 'é', '中', '😀', '\uD800', 'a😀']) {
    for (let units = 16378; units <= 16390; units += 1) {
      const text = unit.repeat(Math.ceil(units / unit.length)).slice(0, units);
      assert.equal(bpe.decode(bpe.encodeOrdinary(text)), Buffer.from(text).toString(), `${units} units of ${unit}`);
    }
  }
});
