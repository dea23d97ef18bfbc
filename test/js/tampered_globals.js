'use strict';
// Child process of bulk_conversion.test.js: runs every bulk conversion once,
// replaces the globals a conversion could be tempted to use, runs them again
// and prints (on stderr) which results or errors changed.
const brasswick = require(process.env.BRASSWICK_ADDON || '../..');

const stringify = JSON.stringify;
const { keys, defineProperty, getPrototypeOf, getOwnPropertyNames, getOwnPropertyDescriptor } = Object;
const typedArrayPrototype = getPrototypeOf(Uint32Array.prototype);
// Printed natively, past the streams that the replaced globals break.
const write = process._rawDebug;
const bpe = brasswick.cl100KBase();
const prose = 'Words, numbers 12345 and symbols: héllo 中文 🎉 <|endoftext|> '.repeat(700);
const ranks = bpe.encodeOrdinary(prose);
const withString = ranks.slice(0, 20000);
withString[17000] = '15339';
const head = prose.slice(0, 900);
const withHole = ranks.slice(0, 100);
delete withHole[60];

const calls = {
  encodeOrdinary: () => bpe.encodeOrdinary(prose),
  encodeShort: () => bpe.encodeOrdinary('hello world'),
  encode: () => bpe.encode(prose, ['<|endoftext|>']),
  encodeWithSpecialTokens: () => bpe.encodeWithSpecialTokens(prose),
  decode: () => bpe.decode(ranks),
  decodeShort: () => bpe.decode([15339, 1917]),
  decodeString: () => bpe.decode(withString),
  decodeHole: () => bpe.decode(withHole),
  splitByTokenOrdinary: () => bpe.splitByTokenOrdinary(prose),
  splitByToken: () => bpe.splitByToken(head, true),
  splitShort: () => bpe.splitByTokenOrdinary('a b'),
  textError: () => bpe.encodeOrdinary(12),
  iterator: () => {
    const it = bpe.splitByTokenOrdinaryIter('hello world');
    return [...it, keys(it), it[Symbol.iterator]() === it, getPrototypeOf(it) === brasswick.TokenIterator.prototype];
  },
  newEncoder: () => getPrototypeOf(brasswick.r50KBase()) === brasswick.CoreBPE.prototype,
};

function outcome(call) {
  try {
    return stringify({ value: call() });
  } catch (error) {
    return stringify({ message: error.message, code: error.code });
  }
}

const before = {};
const names = keys(calls);
for (const name of names) before[name] = outcome(calls[name]);

const boom = () => { throw new Error('a replaced global ran'); };
for (const key of getOwnPropertyNames(Array.prototype)) {
  if (key !== 'length' && key !== 'constructor') Array.prototype[key] = boom;
}
for (const key of ['slice', 'substring', 'substr', 'at', 'charAt', 'concat']) String.prototype[key] = boom;
for (const key of ['create', 'defineProperty', 'keys', 'setPrototypeOf', 'getPrototypeOf']) Object[key] = boom;
for (const key of ['set', 'defineProperty', 'construct', 'apply']) Reflect[key] = boom;
Function.prototype.call = boom;
Function.prototype.apply = boom;
Function.prototype.bind = boom;
Array.from = boom;
Array.of = boom;
Array.isArray = boom;
for (const name of ['Array', 'Uint32Array', 'Int32Array', 'Float64Array', 'ArrayBuffer', 'DataView', 'Reflect',
  'Object', 'Proxy', 'String', 'Number', 'Map', 'Set', 'TextDecoder', 'TextEncoder', 'Buffer']) {
  globalThis[name] = boom;
}
for (const key of getOwnPropertyNames(typedArrayPrototype)) {
  const { value, get } = getOwnPropertyDescriptor(typedArrayPrototype, key);
  if (key === 'constructor') continue;
  if (get) defineProperty(typedArrayPrototype, key, { get: boom });
  else if (typeof value === 'function') typedArrayPrototype[key] = boom;
}

const changed = [];
for (const name of names) {
  if (outcome(calls[name]) !== before[name]) changed[changed.length] = name;
}
write(stringify({ calls: names.length, changed }));
