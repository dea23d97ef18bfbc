'use strict';
// Argument checks of the application entry: each bad argument is a TypeError
// or RangeError whose message names it, with a `code` in Node's style.

// How a received value shows in a message.
function received(value) {
  if (value === null) return 'Received null';
  if (value === undefined) return 'Received undefined';
  if (typeof value === 'function') return `Received function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    const name = value.constructor?.name;
    return name ? `Received an instance of ${name}` : 'Received an object';
  }
  let shown = typeof value === 'string' ? JSON.stringify(value) : String(value);
  if (shown.length > 40) shown = `${shown.slice(0, 37)}...`;
  return `Received type ${typeof value} (${shown})`;
}

function typeError(name, expected, value) {
  const error = new TypeError(`The "${name}" argument must be ${expected}. ${received(value)}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

function rangeError(name, expected, value) {
  const error = new RangeError(`The value of "${name}" is out of range. It must be ${expected}. ${received(value)}`);
  error.code = 'ERR_OUT_OF_RANGE';
  return error;
}

const isBytes = (value) => value instanceof Uint8Array;

// A text argument: a string, or UTF-8 bytes in a Uint8Array (a Buffer is one).
function checkText(value, name = 'text') {
  if (typeof value !== 'string' && !isBytes(value)) {
    throw typeError(name, 'of type string or an instance of Uint8Array', value);
  }
  return value;
}

// An options argument: undefined or an object.
function checkOptions(value, name = 'options') {
  if (value === undefined) return {};
  if (value === null || typeof value !== 'object') throw typeError(name, 'of type object', value);
  return value;
}

function checkBoolean(value, name) {
  if (value === undefined) return false;
  if (typeof value !== 'boolean') throw typeError(name, 'of type boolean', value);
  return value;
}

// A count limit: a non-negative safe integer.
function checkLimit(value, name = 'limit') {
  if (typeof value !== 'number') throw typeError(name, 'of type number', value);
  if (!Number.isSafeInteger(value) || value < 0) throw rangeError(name, 'a non-negative integer', value);
  return value;
}

// A thread count: an integer from 1 to 1024; undefined is `fallback`.
function checkThreads(value, fallback, name = 'options.threads') {
  if (value === undefined) return fallback;
  if (typeof value !== 'number') throw typeError(name, 'of type number', value);
  if (!Number.isInteger(value) || value < 1 || value > 1024) throw rangeError(name, 'an integer from 1 to 1024', value);
  return value;
}

// `'all'` -> true; an iterable of this encoding's special-token texts -> an
// array of them; undefined -> `fallback`.
function checkSpecialSet(value, name, known, fallback) {
  if (value === undefined) return fallback;
  if (value === 'all') return true;
  if (typeof value === 'string' || value === null || typeof value !== 'object' ||
      typeof value[Symbol.iterator] !== 'function') {
    throw typeError(name, "'all' or an iterable of special-token strings", value);
  }
  const tokens = [];
  for (const token of value) {
    if (typeof token !== 'string') throw typeError(`${name} element`, 'of type string', token);
    if (!Object.hasOwn(known, token)) {
      const error = new RangeError(`The "${name}" option names ${JSON.stringify(token)}, which is not a special token of this encoding`);
      error.code = 'ERR_OUT_OF_RANGE';
      throw error;
    }
    tokens.push(token);
  }
  return tokens;
}

const TOKENS_FIRST = 1024 * 1024;

// Tokens to decode as a Uint32Array: a Uint32Array as it is, or an array (or
// typed array) of integers from 0 to 2^32 - 1; anything else fails, naming
// the index.
function checkTokens(value, name = 'tokens') {
  if (value instanceof Uint32Array) return value;
  const isList = Array.isArray(value) ||
    (ArrayBuffer.isView(value) && !(value instanceof DataView) &&
     !(value instanceof BigInt64Array) && !(value instanceof BigUint64Array));
  if (!isList) throw typeError(name, 'an instance of Uint32Array or an array of numbers', value);
  const length = value.length;
  // An array's length says nothing of its memory: a sparse one may claim 2^32
  // - 1 elements and fail at its first hole. Past 4 MB the result grows with
  // the elements read instead of being sized by the claim (16 GB for that one).
  let out = new Uint32Array(Array.isArray(value) ? Math.min(length, TOKENS_FIRST) : length);
  for (let i = 0; i < length; i++) {
    const token = value[i];
    if (typeof token !== 'number') throw typeError(`${name}[${i}]`, 'of type number', token);
    if (!Number.isInteger(token) || token < 0 || token > 0xFFFFFFFF) {
      throw rangeError(`${name}[${i}]`, 'an integer from 0 to 4294967295', token);
    }
    if (i === out.length) {
      const grown = new Uint32Array(Math.min(length, 2 * i));
      grown.set(out);
      out = grown;
    }
    out[i] = token;
  }
  return out;
}

function checkSignal(value, name = 'options.signal') {
  if (value === undefined) return undefined;
  if (value === null || typeof value !== 'object' || typeof value.aborted !== 'boolean' ||
      typeof value.addEventListener !== 'function') {
    throw typeError(name, 'an instance of AbortSignal', value);
  }
  return value;
}

module.exports = {
  typeError, rangeError, isBytes, checkText, checkOptions, checkBoolean, checkLimit, checkThreads,
  checkSpecialSet, checkTokens, checkSignal,
};
