'use strict';
// Hostile input from JavaScript: huge and degenerate strings, values of every
// odd type, and objects that fight back. Each call must end in a result or a
// thrown error, in bounded time and memory; never in a crash.
const test = require('node:test');
const assert = require('node:assert/strict');

const m = require('../..');

const cl100k = m.cl100KBase();
const o200k = m.o200KBase();
const r50k = m.r50KBase();

// An assertion for assert.throws: an Error with this code whose message starts so.
function failure(code, start) {
  return (e) => {
    assert.ok(e instanceof Error, `not an Error: ${String(e)}`);
    assert.equal(e.code, code);
    assert.ok(e.message.startsWith(start), `message ${JSON.stringify(e.message)} does not start with ${JSON.stringify(start)}`);
    return true;
  };
}

function rss() {
  global.gc();
  return process.memoryUsage().rss;
}

test('a 100 MB string encodes exactly and is counted against the context', { timeout: 300_000 }, () => {
  // Each unit ends in a blank line, so units tokenize independently of their neighbours.
  const unit = 'The quick brown fox jumps over the lazy dog; it was 1234 metres away!\n\n';
  const copies = Math.ceil((100 * 1024 * 1024) / unit.length);
  const text = unit.repeat(copies);
  for (const bpe of [cl100k, o200k]) {
    const one = bpe.encodeOrdinary(unit);
    const ranks = bpe.encodeOrdinary(text);
    assert.equal(ranks.length, one.length * copies);
    for (const at of [0, copies >> 1, copies - 1]) {
      assert.deepEqual(ranks.slice(at * one.length, (at + 1) * one.length), one);
    }
  }
  assert.equal(m.getCompletionMaxTokens('gpt-4o', text), 0);
});

test('long runs of one character encode and decode back exactly', { timeout: 300_000 }, () => {
  // Each run is a single piece, so the merge sees millions of bytes at once.
  const cases = [
    ['10^7 spaces', ' '.repeat(1e7), [cl100k, r50k]],
    ['10^7 newlines', '\n'.repeat(1e7), [o200k]],
    ['10^6 letters', 'a'.repeat(1e6), [cl100k, o200k, r50k]],
    ['10^6 digits', '7'.repeat(1e6), [cl100k]],
    ['10^6 tabs then a letter', '\t'.repeat(1e6) + 'x', [r50k]],
    ['5 * 10^5 CJK characters', '字'.repeat(5e5), [o200k]],
  ];
  for (const [name, text, encoders] of cases) {
    for (const bpe of encoders) {
      const started = process.hrtime.bigint();
      const ranks = bpe.encodeOrdinary(text);
      assert.ok(ranks.length > 0 && ranks.length <= text.length * 3, `${name}: ${ranks.length} ranks`);
      assert.equal(bpe.decode(ranks), text, `${name}: round trip`);
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      assert.ok(seconds < 120, `${name}: took ${seconds.toFixed(1)} s`);
    }
  }
});

test('lone surrogates arrive as U+FFFD everywhere a string is read', () => {
  const cases = [
    ['\uD800', '\uFFFD'],
    ['a\uDC00b', 'a\uFFFDb'],
    ['x\uDBFF', 'x\uFFFD'],
    ['\uDC00\uD800', '\uFFFD\uFFFD'],
    ['\uD83D\uDE00\uD83D', '\u{1F600}\uFFFD'],
  ];
  for (const [input, want] of cases) {
    const ranks = cl100k.encodeOrdinary(input);
    assert.deepEqual(ranks, cl100k.encodeOrdinary(want));
    assert.equal(cl100k.decode(ranks), want);
    assert.deepEqual(cl100k.encode(input, [input]), cl100k.encode(want, []));
    assert.deepEqual(cl100k.splitByToken(input, true), cl100k.splitByToken(want, true));
    assert.equal(m.getContextSize(input), m.getContextSize(want));
    assert.equal(m.getTokenizer(input), null);
    assert.equal(
      m.numTokensFromMessages('gpt-4', [{ role: input, content: input, name: input }]),
      m.numTokensFromMessages('gpt-4', [{ role: want, content: want, name: want }]));
  }
});

test('decode reads sparse and huge arrays element by element', { timeout: 10_000 }, () => {
  const huge = [];
  huge.length = 4294967295;
  const prefixed = [15339, 1917];
  prefixed.length = 4294967295;
  const before = rss();
  for (const tokens of [huge, prefixed]) {
    assert.throws(() => cl100k.decode(tokens), failure('NumberExpected', ''));
    assert.throws(() => cl100k.decode(tokens), /Undefined/);
  }
  assert.ok(rss() - before < 64 * 1024 * 1024, 'the declared length was allocated');
  // Holes read as undefined wherever they are.
  assert.throws(() => cl100k.decode([15339, , 1917]), /Undefined/); // eslint-disable-line no-sparse-arrays
  // Numbers are read as Node-API reads them: NaN and infinities as 0, wrapped modulo 2^32.
  assert.equal(cl100k.decode([NaN, Infinity, -Infinity, 2 ** 32, 0.9]), '!!!!!');
  assert.throws(() => cl100k.decode([-1]), failure('GenericFailure', 'Invalid token for decoding: 4294967295'));
});

test('a decoded text longer than a JavaScript string can hold is thrown, not returned', { timeout: 120_000 }, () => {
  const { MAX_STRING_LENGTH } = require('node:buffer').constants;
  const [spaces] = cl100k.encodeOrdinary(' '.repeat(128)); // one token of 128 bytes
  const tokens = new Array(Math.ceil(MAX_STRING_LENGTH / 128) + 1).fill(spaces);
  assert.throws(() => cl100k.decode(tokens), (e) => e instanceof Error && typeof e.code === 'string' && /JavaScript string/.test(e.message));
  assert.equal(cl100k.decode(tokens.slice(0, 8)), ' '.repeat(1024));
});

test('a JavaScript exception raised while a value is read propagates as the very object', () => {
  const boom = new Error('boom');
  const thrower = () => { throw boom; };
  const getterArray = (values) => {
    const a = [...values];
    Object.defineProperty(a, values.length, { get: thrower, enumerable: true });
    return a;
  };
  const trap = new Proxy({}, { get: thrower, has: thrower, ownKeys: thrower, getOwnPropertyDescriptor: thrower });
  const role = { get role() { throw boom; } };
  const content = { role: 'user', get content() { throw boom; } };
  const functionCall = { role: 'user', functionCall: { name: 'f', get arguments() { throw boom; } } };
  const cases = [
    ['decode, element getter', () => cl100k.decode(getterArray([15339]))],
    ['encode, allowed-special element getter', () => cl100k.encode('hi', getterArray(['<|endoftext|>']))],
    ['messages, array element getter', () => m.numTokensFromMessages('gpt-4', getterArray([{ role: 'user' }]))],
    ['messages, role getter', () => m.numTokensFromMessages('gpt-4', [role])],
    ['messages, content getter', () => m.getChatCompletionMaxTokens('gpt-4o', [content])],
    ['messages, functionCall.arguments getter', () => m.numTokensFromMessages('gpt-4', [functionCall])],
    ['messages, proxy element', () => m.numTokensFromMessages('gpt-4', [trap])],
    ['text, toJSON throws', () => cl100k.encodeOrdinary({ toJSON: thrower })],
    ['text, proxy whose traps throw', () => cl100k.encodeOrdinary(trap)],
    ['model, toJSON throws', () => m.getContextSize({ toJSON: thrower })],
    ['role, toJSON throws', () => m.numTokensFromMessages('gpt-4', [{ role: { toJSON: thrower } }])],
    ['iterator state getter', () => cl100k.splitByTokenOrdinaryIter('a b').next.call(trap)],
  ];
  for (const [name, call] of cases) {
    assert.throws(call, (e) => e === boom, name);
  }
});

test('values that JSON cannot render fail as JSON.stringify fails', () => {
  const circular = { a: 1 };
  circular.self = circular;
  const cases = [
    ['circular object', circular, TypeError],
    ['object holding a BigInt', { n: 1n }, TypeError],
    ['array holding a BigInt', [1n], TypeError],
  ];
  for (const [name, value, type] of cases) {
    assert.throws(() => cl100k.encodeOrdinary(value), type, name);
    assert.throws(() => m.getTokenizer(value), type, name);
  }
  // A thrown value that is not an Error becomes one, with its text as message.
  assert.throws(() => cl100k.encodeOrdinary({ toJSON() { throw 'not an error'; } }),
    failure('GenericFailure', 'not an error'));
  // Whatever becomes of values that have no text at all, they must not crash the process.
  for (const value of [{ toJSON() { throw Symbol('s'); } }, { toJSON: () => undefined }, { toJSON: () => Symbol('s') }]) {
    assert.throws(() => cl100k.encodeOrdinary(value), Error);
  }
});

test('values of the wrong type are refused with the conversion error', () => {
  const frozen = Object.freeze({ a: 1 });
  const bare = Object.create(null);
  const texts = [
    [Symbol('s'), 'Symbol'],
    [1n, 'Unknown'],
    [frozen, 'Object {"a":1}'],
    [bare, 'Object {}'],
    [Object.freeze(['x']), 'Object ["x"]'],
    [null, 'Null'],
  ];
  for (const [value, rendering] of texts) {
    const start = `Failed to convert JavaScript value \`${rendering}`;
    assert.throws(() => cl100k.encodeOrdinary(value), failure('StringExpected', start));
    assert.throws(() => cl100k.encode(value, []), failure('StringExpected', start));
    assert.throws(() => cl100k.encode('hi', [value]), failure('StringExpected', start));
    assert.throws(() => m.getContextSize(value), failure('StringExpected', start));
    assert.throws(() => m.getCompletionMaxTokens('gpt-4', value), failure('StringExpected', start));
    assert.throws(() => m.numTokensFromMessages('gpt-4', [{ role: value }]), failure('StringExpected', start));
    assert.throws(() => m.numTokensFromMessages('gpt-4', [{ role: 'user', content: value }]),
      (e) => e.code === 'StringExpected' && e.message.endsWith(' on ChatCompletionRequestMessage.content'));
  }
  const numbers = [[Symbol('s'), 'Symbol'], [1n, 'Unknown'], [frozen, 'Object'], [bare, 'Object'], ['1', 'String']];
  for (const [value, type] of numbers) {
    assert.throws(() => cl100k.decode([value]), (e) => e.code === 'NumberExpected' && e.message.includes(type));
    assert.throws(() => m.getBpeFromTokenizer(value),
      failure('NumberExpected', 'Failed to convert napi value into enum `Tokenizer`. NumberExpected, '));
  }
  for (const value of [Symbol('s'), 1n, frozen, bare, 'true']) {
    assert.throws(() => cl100k.splitByToken('a', value), failure('BooleanExpected', ''));
  }
  for (const value of [frozen, bare, new Proxy([], {}), 'abc', 1n, Symbol('s')]) {
    assert.throws(() => cl100k.decode(value), failure('InvalidArg', 'Given napi value is not an array'));
    assert.throws(() => m.numTokensFromMessages('gpt-4', value), failure('InvalidArg', 'Given napi value is not an array'));
  }
});

test('frozen and null-prototype message objects are read like plain ones', () => {
  const plain = { role: 'user', content: 'hello', name: 'bob' };
  const want = m.numTokensFromMessages('gpt-4', [plain]);
  const cases = [
    Object.freeze({ ...plain }),
    Object.assign(Object.create(null), plain),
    Object.freeze(Object.assign(Object.create(null), plain)),
    Object.create(Object.freeze({ ...plain })), // fields through the prototype
  ];
  for (const message of cases) {
    assert.equal(m.numTokensFromMessages('gpt-4', Object.freeze([message])), want);
  }
  assert.throws(() => m.numTokensFromMessages('gpt-4', [Object.create(null)]), failure('InvalidArg', 'Missing field `role`'));
  assert.throws(() => m.numTokensFromMessages('gpt-4', [Symbol('s')]), failure('InvalidArg', 'Missing field `role`'));
  assert.throws(() => m.numTokensFromMessages('gpt-4', [null]), Error);
  assert.throws(() => m.numTokensFromMessages('gpt-4', [undefined]), Error);
});

test('chat messages with huge contents are counted exactly', { timeout: 120_000 }, () => {
  const content = 'All work and no play makes Jack a dull boy. '.repeat(250_000); // 11 MB
  const contentTokens = cl100k.encodeWithSpecialTokens(content).length;
  const message = { role: 'user', content, functionCall: { name: 'f', arguments: 'x'.repeat(1e7) } };
  assert.equal(m.numTokensFromMessages('gpt-4', [message]), 3 + 1 + contentTokens + 3);
  assert.equal(m.getChatCompletionMaxTokens('gpt-4', [message]), 0);
  const many = Array.from({ length: 100_000 }, () => ({ role: 'user', content: 'hello' }));
  assert.equal(m.numTokensFromMessages('gpt-4', many), 100_000 * 5 + 3);
});

test('methods and iterator functions on foreign receivers throw and keep the process alive', () => {
  const it = cl100k.splitByTokenOrdinaryIter('a b c');
  const receivers = [undefined, null, 1, 'x', 1n, Symbol('s'), {}, Object.create(null), m.TokenIterator];
  for (const receiver of [...receivers, it]) {
    assert.throws(() => m.CoreBPE.prototype.encodeOrdinary.call(receiver, 'a'),
      (e) => e instanceof Error && e.message === 'Failed to unwrap exclusive reference of `CoreBPE` type from napi value');
  }
  for (const receiver of receivers) {
    assert.throws(() => it.next.call(receiver),
      (e) => e instanceof Error && e.message === 'Get generator state failed');
  }
  for (const receiver of [undefined, null]) {
    assert.throws(() => it.return.call(receiver), { message: 'Get generator state failed' });
  }
  assert.throws(() => new m.CoreBPE(), { message: 'Class contains no `constructor`, can not new it!' });
  assert.throws(() => Reflect.construct(m.TokenIterator, [], m.CoreBPE), Error);
});

test('a tampered global environment gives errors, never a crash', () => {
  const boom = new Error('boom');
  const thrower = () => { throw boom; };
  const patch = (object, key, value) => {
    const saved = Object.getOwnPropertyDescriptor(object, key);
    Object.defineProperty(object, key, { value, configurable: true, writable: true });
    return () => (saved ? Object.defineProperty(object, key, saved) : delete object[key]);
  };
  const cases = [
    ['JSON.stringify throws', () => patch(JSON, 'stringify', thrower), () => cl100k.encodeOrdinary({}), (e) => e === boom],
    ['JSON.stringify returns no text', () => patch(JSON, 'stringify', () => 42), () => cl100k.encodeOrdinary({}), Error],
    ['JSON is gone', () => patch(globalThis, 'JSON', undefined), () => cl100k.encodeOrdinary([1]), Error],
    ['Iterator.prototype getter throws',
      () => patch(globalThis, 'Iterator', new Proxy(function Iterator() {}, { get: (t, k) => (k === 'prototype' ? thrower() : t[k]) })),
      () => cl100k.splitByTokenOrdinaryIter('a b'), (e) => e === boom],
    ['Object.setPrototypeOf throws',
      () => {
        const undo = [patch(globalThis, 'Iterator', function Iterator() {}), patch(Object, 'setPrototypeOf', thrower)];
        return () => undo.reverse().forEach((f) => f());
      },
      () => cl100k.splitByTokenOrdinaryIter('a b'), (e) => e === boom],
    // Reading a property of undefined leaves V8's own TypeError pending, and a pending exception wins.
    ['Symbol is gone', () => patch(globalThis, 'Symbol', undefined), () => cl100k.splitByTokenIter('a b', false), TypeError],
    ['array index getter on Array.prototype', () => {
      Object.defineProperty(Array.prototype, 0, { get: thrower, configurable: true });
      return () => delete Array.prototype[0];
    }, () => cl100k.decode([, 1]), (e) => e === boom], // eslint-disable-line no-sparse-arrays
  ];
  for (const [name, setup, call, expected] of cases) {
    const undo = setup();
    try {
      assert.throws(call, expected, name);
    } finally {
      undo();
    }
  }
  // Everything works again once the globals are back.
  assert.deepEqual([...cl100k.splitByTokenOrdinaryIter('a b')], ['a', ' b']);
  assert.equal(cl100k.decode([15339]), 'hello');
});

test('random calls with random values end in a result or a thrown value', { timeout: 120_000 }, () => {
  let seed = Number(process.env.BRASSWICK_HOSTILE_SEED || 0x9e3779b9) >>> 0 || 1;
  const random = () => {
    seed ^= seed << 13; seed >>>= 0;
    seed ^= seed >>> 17;
    seed ^= seed << 5; seed >>>= 0;
    return seed / 2 ** 32;
  };
  const pick = (list) => list[Math.floor(random() * list.length)];
  const boom = new Error('boom');
  const thrower = () => { throw boom; };
  const sparse = [];
  sparse.length = 2 ** 32 - 1;
  const iterators = [cl100k.splitByTokenOrdinaryIter('a b c d'), o200k.splitByTokenIter('<|endoftext|>x y', true)];
  const scalars = [
    undefined, null, true, false, 0, -0, -1, 1.5, NaN, Infinity, -Infinity, 2 ** 32, 2 ** 53, -(2 ** 31), 5, 6, 100257,
    '', 'hello', '<|endoftext|>', '<|endofprompt|>', '\uD800', '😀', 'gpt-4', 'gpt-3.5-turbo', 'gpt-4o', 'o1-mini',
    'text-davinci-003', 'x'.repeat(3000), ' \n'.repeat(500), Symbol('s'), 1n, -(2n ** 64n),
  ];
  const objects = () => [
    {}, Object.create(null), Object.freeze({ a: 1 }), [], [1, 2, 3], [15339, 1917], sparse, ['<|endoftext|>', 'hello'],
    new Uint32Array([15339]), Buffer.from('hi'), new Map(), new Date(0), /x/g, Promise.resolve(1), function named() {},
    () => 1, { toJSON: thrower }, { toJSON: () => undefined }, { get role() { throw boom; } },
    new Proxy({}, { get: thrower }), new Proxy([1], {}), new Proxy(function f() {}, { get: thrower }),
    { role: 'user', content: 'hello' }, { role: 'user', name: 'bob', functionCall: { name: 'f', arguments: '{}' } },
    { role: 1 }, { role: 'user', functionCall: null }, { role: 'user', functionCall: {} },
    cl100k, r50k, m.CoreBPE, m.TokenIterator, m.Tokenizer, ...iterators,
  ];
  const value = (depth = 0) => {
    const r = random();
    if (r < 0.45) return pick(scalars);
    if (r < 0.85 || depth > 2) return pick(objects());
    return Array.from({ length: Math.floor(random() * 4) }, () => value(depth + 1));
  };
  const functions = Object.keys(m).filter((k) => typeof m[k] === 'function' && k !== 'CoreBPE' && k !== 'TokenIterator');
  const methods = Object.getOwnPropertyNames(m.CoreBPE.prototype).filter((k) => k !== 'constructor');
  let results = 0;
  let thrown = 0;
  const calls = Number(process.env.BRASSWICK_HOSTILE_CALLS || 20_000);
  for (let call = 0; call < calls; call++) {
    const args = Array.from({ length: Math.floor(random() * 4) }, () => value());
    const kind = random();
    try {
      if (kind < 0.3) {
        m[pick(functions)](...args);
      } else if (kind < 0.8) {
        const receiver = random() < 0.8 ? pick([cl100k, o200k, r50k]) : value();
        m.CoreBPE.prototype[pick(methods)].apply(receiver, args);
      } else {
        const it = pick(iterators);
        const fn = pick([it.next, it.return, it.throw, it[Symbol.iterator]]);
        fn.apply(random() < 0.7 ? it : value(), args);
        if (random() < 0.1) it['[[GeneratorState]]'] = random() < 0.5 ? false : value();
      }
      results++;
    } catch {
      thrown++;
    }
    if (call % 5000 === 0) global.gc();
  }
  assert.ok(results > 1000 && thrown > 1000, `${results} results, ${thrown} thrown`);
  assert.deepEqual(m.cl100KBase().encodeOrdinary('hello world'), [15339, 1917]);
});
