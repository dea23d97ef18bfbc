'use strict';
// TokenIterator: a generator-like walk over the token strings of one text.
const test = require('node:test');
const assert = require('node:assert/strict');
const brasswick = require('../..');
const { throwsWith } = require('./assertions');

const { TokenIterator } = brasswick;
const bpe = brasswick.cl100KBase();
const TEXT = 'hello world, once more';
const TOKENS = bpe.splitByTokenOrdinary(TEXT);
const STATE = '[[GeneratorState]]';

const fresh = () => bpe.splitByTokenOrdinaryIter(TEXT);
const NOT_UNDEFINED = 'Value is not undefined';

test('spread and for...of walk every token string in order', () => {
  assert.ok(TOKENS.length >= 4);
  assert.deepEqual([...fresh()], TOKENS);
  const seen = [];
  for (const token of fresh()) seen.push(token);
  assert.deepEqual(seen, TOKENS);
  assert.deepEqual([...bpe.splitByTokenOrdinaryIter('')], []);
});

test('next hands out value and done, then done alone', () => {
  const it = fresh();
  for (const token of TOKENS) {
    const step = it.next();
    assert.deepEqual(Object.keys(step), ['value', 'done']);
    assert.deepEqual(step, { value: token, done: false });
  }
  for (let i = 0; i < 3; i += 1) {
    const step = it.next();
    assert.deepEqual(step, { done: true });
    assert.equal('value' in step, false);
  }
  assert.equal(it[STATE], false, 'exhausting does not complete');
  assert.deepEqual(bpe.splitByTokenOrdinaryIter('').next(), { done: true });
});

test('own properties: next, return, throw, a hidden state and Symbol.iterator', () => {
  const it = fresh();
  assert.deepEqual(Object.keys(it), ['next', 'return', 'throw']);
  assert.deepEqual(Reflect.ownKeys(it), ['next', 'return', 'throw', STATE, Symbol.iterator]);
  assert.deepEqual(Object.getOwnPropertyDescriptor(it, STATE),
    { value: false, writable: true, enumerable: false, configurable: false });
  assert.equal(it.next.name, 'next');
  assert.equal(it.return.name, 'return');
  assert.equal(it.throw.name, 'throw');
  assert.equal(it[Symbol.iterator].name, 'Iterator');
  assert.equal(it[Symbol.iterator](), it);
  assert.notEqual(fresh().next, it.next, 'functions are made per instance');
});

// Replaces the global Iterator for one test; `undefined` removes it.
function withGlobalIterator(t, value) {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'Iterator');
  t.after(() => {
    if (saved) Object.defineProperty(globalThis, 'Iterator', saved);
    else delete globalThis.Iterator;
  });
  if (value === undefined) delete globalThis.Iterator;
  else globalThis.Iterator = value;
}

test('without a global Iterator the instance keeps the class prototype', (t) => {
  withGlobalIterator(t, undefined);
  const it = fresh();
  assert.ok(it instanceof TokenIterator);
  assert.equal(Object.getPrototypeOf(it), TokenIterator.prototype);
});

test('with a global Iterator function the instance inherits Iterator.prototype', (t) => {
  function Iterator() {}
  Iterator.prototype.toArray = function toArray() {
    const out = [];
    for (let step = this.next(); !step.done; step = this.next()) out.push(step.value);
    return out;
  };
  withGlobalIterator(t, Iterator);
  const it = fresh();
  assert.equal(Object.getPrototypeOf(it), Iterator.prototype);
  assert.equal(it instanceof TokenIterator, false);
  it.next();
  assert.deepEqual(it.toArray(), TOKENS.slice(1));

  globalThis.Iterator = { prototype: {} };
  assert.equal(Object.getPrototypeOf(fresh()), TokenIterator.prototype, 'only a function counts');
});

test('breaking out of for...of calls return, which completes the iterator', () => {
  const it = fresh();
  for (const token of it) {
    assert.equal(token, TOKENS[0]);
    break;
  }
  assert.equal(it[STATE], true);
  assert.deepEqual(it.next(), { done: true });
});

test('return completes the walk for good; writing false to the state does not resume it', () => {
  const it = fresh();
  assert.deepEqual(it.next(), { value: TOKENS[0], done: false });
  const plain = it.return();
  assert.deepEqual(plain, { done: true });
  assert.equal('value' in plain, false);
  assert.deepEqual(it.return(undefined), { value: undefined, done: true });
  assert.deepEqual(Object.keys(it.return(undefined)), ['value', 'done']);
  assert.deepEqual(it.next(), { done: true });
  assert.equal(it[STATE], true);
  it[STATE] = false;
  assert.deepEqual(it.next(), { done: true });
});

test('return with a value refuses and leaves the iterator walking', () => {
  const it = fresh();
  throwsWith(() => it.return(5), NOT_UNDEFINED, 'InvalidArg');
  assert.equal(it[STATE], false);
  assert.deepEqual(it.next(), { value: TOKENS[0], done: false });
});

test('next with a value throws but consumes the string all the same', () => {
  const it = fresh();
  throwsWith(() => it.next(5), NOT_UNDEFINED, 'InvalidArg');
  assert.deepEqual(it.next(undefined), { value: TOKENS[1], done: false });
  it.return();
  assert.deepEqual(it.next(5), { done: true }, 'a completed iterator does not look at the argument');
});

test('throw throws its very argument and completes the iterator', () => {
  const cases = [new TypeError('mine'), { any: 'object' }, 'text', undefined];
  for (const value of cases) {
    const it = fresh();
    assert.throws(() => it.throw(value), (thrown) => thrown === value);
    assert.equal(it[STATE], true);
    assert.deepEqual(it.next(), { done: true });
  }
  const it = fresh();
  assert.throws(() => it.throw(), (thrown) => thrown === undefined);
});

test('the functions read the state of their receiver', () => {
  const it = fresh();
  const other = { [STATE]: true };
  assert.deepEqual(it.next.call(other), { done: true });
  assert.deepEqual(it.return.call(other), { done: true });
  const walking = { [STATE]: false };
  assert.deepEqual(it.next.call(walking), { value: TOKENS[0], done: false });
  assert.deepEqual(it.next(), { value: TOKENS[1], done: false }, 'the list is shared');
});

test('a receiver without a boolean state fails, and the iterator stays where it was', () => {
  const it = fresh();
  const { next } = it;
  const cases = [
    [() => next(), 'ObjectExpected'],
    [() => next.call(null), 'ObjectExpected'],
    [() => next.call({}), 'BooleanExpected'],
    [() => next.call({ [STATE]: 1 }), 'BooleanExpected'],
  ];
  for (const [call, code] of cases) throwsWith(call, 'Get generator state failed', code);
  assert.deepEqual(it.next(), { value: TOKENS[0], done: false });
  for (const receiver of [undefined, null]) {
    throwsWith(() => it.return.call(receiver), 'Get generator state failed', 'ObjectExpected');
    assert.throws(() => it.throw.call(receiver, new Error('mine')), { message: 'Get generator state failed' });
  }
  assert.deepEqual(it.next(), { value: TOKENS[1], done: false }, 'failed return and throw complete nothing');
  assert.equal(Object.hasOwn(globalThis, STATE), false, 'the global object is left alone');
});

test('a kept next still walks its own list after the instance is gone', { skip: !globalThis.gc }, async () => {
  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  const next = (() => {
    const it = bpe.splitByTokenOrdinaryIter(TEXT);
    registry.register(it, 'iterator');
    return it.next;
  })();
  // A few rounds more after the collection, so the native finaliser has run.
  for (let round = 0, after = 0; round < 30 && after < 3; round += 1) {
    globalThis.gc();
    await new Promise((resolve) => setImmediate(resolve));
    if (collected) after += 1;
  }
  assert.equal(collected, true, 'the instance was collected');
  const receiver = { [STATE]: false };
  assert.deepEqual(TOKENS.map(() => next.call(receiver).value), TOKENS);
  assert.deepEqual(next.call(receiver), { done: true });
});

test('creation sets its properties as plain assignments would, whatever the prototype or Symbol holds', () => {
  const proto = TokenIterator.prototype;
  const runs = [];
  const cases = [
    ['an inherited read-only next is left alone, silently',
      () => Object.defineProperty(proto, 'next', { value: 1, writable: false, configurable: true }),
      () => delete proto.next,
      (made) => assert.deepEqual(Reflect.ownKeys(made()), ['return', 'throw', STATE, Symbol.iterator])],
    ['an inherited setter of throw runs instead of an own property',
      () => Object.defineProperty(proto, 'throw', { set(v) { runs.push(typeof v); }, configurable: true }),
      () => delete proto.throw,
      (made) => {
        assert.deepEqual(Reflect.ownKeys(made()), ['next', 'return', STATE, Symbol.iterator]);
        assert.deepEqual(runs, ['function']);
      }],
    ['an inherited setter that throws ends the creation with its error',
      () => Object.defineProperty(proto, 'return', { set() { throw new RangeError('mine'); }, configurable: true }),
      () => delete proto.return,
      (made) => assert.throws(made, { name: 'RangeError', message: 'mine' })],
    ['the global Symbol is read at creation', () => {}, () => {}, (made) => {
      const saved = globalThis.Symbol;
      let it;
      try {
        globalThis.Symbol = { iterator: 'walk' };
        it = made();
      } finally {
        globalThis.Symbol = saved;
      }
      assert.deepEqual(Reflect.ownKeys(it), ['next', 'return', 'throw', STATE, 'walk']);
      assert.equal(it.walk(), it);
    }],
    ['without a global Symbol creation throws', () => {}, () => {}, (made) => {
      const saved = Object.getOwnPropertyDescriptor(globalThis, 'Symbol');
      let error;
      try {
        delete globalThis.Symbol;
        made();
      } catch (e) {
        error = e;
      } finally {
        Object.defineProperty(globalThis, 'Symbol', saved);
      }
      assert.ok(error instanceof TypeError, String(error));
    }],
  ];
  for (const [name, tamper, restore, check] of cases) {
    tamper();
    try {
      check(fresh);
    } catch (error) {
      error.message = `${name}: ${error.message}`;
      throw error;
    } finally {
      restore();
    }
  }
  assert.deepEqual(Reflect.ownKeys(fresh()), ['next', 'return', 'throw', STATE, Symbol.iterator]);
});

test('JavaScript cannot construct a TokenIterator', () => {
  assert.throws(() => new TokenIterator(), { message: 'Class contains no `constructor`, can not new it!' });
});

test('once return, throw or the last string ended the walk, no state written from outside resumes it', () => {
  const ends = [
    ['return', (it) => it.return()],
    ['throw', (it) => assert.throws(() => it.throw(new Error('stop')), { message: 'stop' })],
    ['exhaustion', (it) => { while (!it.next().done); }],
    ['return on a frozen iterator', (it) => { Object.freeze(it); assert.deepEqual(it.return(), { done: true }); }],
    ['throw on a frozen iterator', (it) => { Object.freeze(it); assert.throws(() => it.throw(1), (v) => v === 1); }],
  ];
  for (const [name, end] of ends) {
    const it = fresh();
    it.next();
    end(it);
    for (const state of [false, true, false]) {
      if (!Object.isFrozen(it)) it[STATE] = state;
      assert.deepEqual(it.next(), { done: true }, `${name}, state ${state}`);
    }
  }
  // Only a state the iterator did not set itself pauses it, and writing it back resumes.
  const paused = fresh();
  paused[STATE] = true;
  assert.deepEqual(paused.next(), { done: true });
  paused[STATE] = false;
  assert.deepEqual(paused.next(), { value: TOKENS[0], done: false });
  // return and throw on another receiver set that receiver's state and end nothing of this walk.
  const walking = fresh();
  const other = { [STATE]: false };
  assert.deepEqual(walking.return.call(other), { done: true });
  assert.throws(() => walking.throw.call(other, 2), (v) => v === 2);
  assert.equal(other[STATE], true);
  assert.deepEqual([...walking], TOKENS);
  // Nor does another iterator as receiver end its own walk.
  const mine = fresh();
  const theirs = fresh();
  assert.deepEqual(mine.return.call(theirs), { done: true });
  theirs[STATE] = false;
  assert.deepEqual([...theirs], TOKENS);
  assert.deepEqual([...mine], TOKENS);
});

test('return and throw still answer once the instance lost its next to the collector', { skip: !globalThis.gc }, async () => {
  const it = fresh();
  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  registry.register(it.next, 'next');
  delete it.next;
  for (let round = 0, after = 0; round < 30 && after < 3; round += 1) {
    globalThis.gc();
    await new Promise((resolve) => setImmediate(resolve));
    if (collected) after += 1;
  }
  assert.equal(collected, true, 'the next function was collected');
  assert.deepEqual(it.return(), { done: true });
  assert.throws(() => it.throw(7), (v) => v === 7);
  assert.equal(it[STATE], true);
});
