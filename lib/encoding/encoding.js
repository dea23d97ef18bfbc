'use strict';
// The Encoding class of `brasswick/encoding`: argument checks and options in
// JavaScript, the work in the addon's application face (./native.js).
//
// Other files add methods to it without touching this one:
//
//   const { Encoding, internals } = require('./encoding');
//   internals.defineMethods(Encoding, {
//     truncate(text, limit, options) {
//       const id = internals.idOf(this);   // also checks the receiver
//       ... internals.native.count(id, ...) ...
//     },
//   });
//
// and one line in ./index.js requires that file.
const os = require('node:os');
const util = require('node:util');
const native = require('./native');
const { encodingForModel } = require('./registry');
const args = require('./args');

const NAMES = Object.freeze(native.encodingNames());
const CONSTRUCTING = Symbol('constructing');
const instances = new Map();

// A name as a message quotes it: at most 200 characters of it.
const quoted = (name) => JSON.stringify(name.length > 200 ? `${name.slice(0, 200)}…` : name);

function unknownEncoding(what, value) {
  const error = what === 'model'
    ? new Error(`Unknown model ${quoted(value)}: if you know its encoding, use Encoding.get(name) with ` +
      `one of ${NAMES.join(', ')}, or registerModel() it`)
    : new Error(`Unknown encoding ${quoted(value)}; the encodings are ${NAMES.join(', ')}`);
  error.code = what === 'model' ? 'UnknownModel' : 'UnknownEncoding';
  return error;
}

// The special-token options of a call as the face takes them: allowed is
// null (none), true (all) or a list; disallowed is true (every one not
// allowed) or a list. A token named in both is allowed.
function specialPolicy(enc, options) {
  const known = enc.specialTokens;
  const allowed = args.checkSpecialSet(options.allowedSpecial, 'allowedSpecial', known, null);
  const disallowed = args.checkSpecialSet(options.disallowedSpecial, 'disallowedSpecial', known, true);
  return [allowed, disallowed];
}

const DEFAULT_THREADS = Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length);

// Starts native work with a cancel flag when there is a signal: an abort
// sets the flag (the work stops within a few hundred pieces) and rejects at
// once with the signal's reason.
// The checks of encode() and count(), in their order, for the off-thread
// forms; `start(id, text, lossy, allowed, disallowed, flag)` queues the work.
function textJob(encoding, text, options, start) {
  const id = idOf(encoding);
  args.checkText(text);
  const opts = args.checkOptions(options);
  const [allowed, disallowed] = specialPolicy(encoding, opts);
  const lossy = args.checkBoolean(opts.lossy, 'options.lossy');
  return withSignal(args.checkSignal(opts.signal), (flag) => start(id, text, lossy, allowed, disallowed, flag));
}

function withSignal(signal, start) {
  if (signal === undefined) return start(undefined);
  if (signal.aborted) return Promise.reject(signal.reason);
  const flag = new Int32Array(new ArrayBuffer(4));
  const work = start(flag);
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      Atomics.store(flag, 0, 1);
      reject(signal.reason);
    };
    signal.addEventListener('abort', onAbort, { once: true });
    const done = () => signal.removeEventListener('abort', onAbort);
    work.then((value) => {
      done();
      resolve(value);
    }, (error) => {
      done();
      reject(error);
    });
  });
}

// The texts of a batch as a plain array, each checked: reading it again from
// native code then runs no JavaScript (no getters), so no text can change
// while other threads read the ones before it.
function batchTexts(texts) {
  if (!Array.isArray(texts)) throw args.typeError('texts', 'an array of strings or Uint8Arrays', texts);
  // Each element read once, and checked as it is copied: a sparse array
  // fails at its first hole.
  const length = texts.length;
  const list = new Array(length);
  for (let i = 0; i < length; i++) list[i] = args.checkText(texts[i], `texts[${i}]`);
  return list;
}

// Starting a thread costs more than encoding a few kilobytes: a batch gets at
// most one thread per THREAD_SHARE characters (or bytes) of input.
const THREAD_SHARE = 32 * 1024;

function threadsFor(list, requested) {
  let size = 0;
  for (let i = 0; i < list.length && size < requested * THREAD_SHARE; i++) size += list[i].length;
  return Math.max(1, Math.min(requested, Math.ceil(size / THREAD_SHARE)));
}

class Encoding {
  #id;
  #name;
  #specialTokens;
  #vocabularySize;
  #maxTokenValue;

  /** @internal Use Encoding.get(name) or Encoding.forModel(model). */
  constructor(token, id) {
    if (token !== CONSTRUCTING) {
      throw new TypeError('Encoding has no public constructor: use Encoding.get(name) or Encoding.forModel(model)');
    }
    const description = native.describe(id);
    this.#id = id;
    this.#name = NAMES[id];
    this.#specialTokens = Object.freeze(Object.fromEntries(description.specialTokens));
    this.#vocabularySize = description.vocabularySize;
    this.#maxTokenValue = description.maxTokenValue;
  }

  /** The shared instance of an encoding, by name ('cl100k_base', ...). */
  static get(name) {
    if (typeof name !== 'string') throw args.typeError('name', 'of type string', name);
    const id = NAMES.indexOf(name);
    if (id < 0) throw unknownEncoding('encoding', name);
    let enc = instances.get(id);
    if (!enc) {
      enc = new Encoding(CONSTRUCTING, id);
      instances.set(id, enc);
    }
    return enc;
  }

  /** The shared instance of the encoding a model uses ('gpt-4o', ...). */
  static forModel(model) {
    if (typeof model !== 'string') throw args.typeError('model', 'of type string', model);
    const name = encodingForModel(model);
    if (name === undefined || !NAMES.includes(name)) throw unknownEncoding('model', model);
    return Encoding.get(name);
  }

  /** The names Encoding.get() accepts. */
  static get names() {
    return NAMES;
  }

  get name() {
    return this.#name;
  }

  /** Special-token text -> rank, frozen. */
  get specialTokens() {
    return this.#specialTokens;
  }

  /** The number of ranks, special tokens included. */
  get vocabularySize() {
    return this.#vocabularySize;
  }

  /** The largest rank, special tokens included. */
  get maxTokenValue() {
    return this.#maxTokenValue;
  }

  /** Ranks of a text (string or UTF-8 bytes) as a Uint32Array. */
  encode(text, options) {
    const id = idOf(this);
    args.checkText(text);
    const opts = args.checkOptions(options);
    const [allowed, disallowed] = specialPolicy(this, opts);
    return native.encode(id, text, args.checkBoolean(opts.lossy, 'options.lossy'), allowed, disallowed);
  }

  /** The number of ranks encode() would give, without building them. */
  count(text, options) {
    const id = idOf(this);
    args.checkText(text);
    const opts = args.checkOptions(options);
    const [allowed, disallowed] = specialPolicy(this, opts);
    return native.count(id, text, args.checkBoolean(opts.lossy, 'options.lossy'), allowed, disallowed);
  }

  /**
   * The count when it is at most `limit`, else false. It reads only as far as
   * it needs: a long text is counted from a prefix (a few bytes per allowed
   * token) and stops once past the limit, so special tokens and invalid UTF-8
   * after that point are not looked for.
   */
  isWithin(text, limit, options) {
    const id = idOf(this);
    args.checkText(text);
    args.checkLimit(limit);
    const opts = args.checkOptions(options);
    const [allowed, disallowed] = specialPolicy(this, opts);
    const n = native.isWithin(id, text, args.checkBoolean(opts.lossy, 'options.lossy'), allowed, disallowed, limit);
    return n >= 0 ? n : false;
  }

  /** The text of ranks; strict unless { lossy: true }. */
  decode(tokens, options) {
    const id = idOf(this);
    const ranks = args.checkTokens(tokens);
    const opts = args.checkOptions(options);
    return native.decode(id, ranks, args.checkBoolean(opts.lossy, 'options.lossy'));
  }

  /** The bytes of ranks, as they are. */
  decodeBytes(tokens) {
    const id = idOf(this);
    return native.decodeBytes(id, args.checkTokens(tokens));
  }

  /** encode() on the libuv thread pool; { signal } cancels. */
  async encodeAsync(text, options) {
    return textJob(this, text, options, (...job) => native.encodeAsync(...job));
  }

  /** count() on the libuv thread pool; { signal } cancels. */
  async countAsync(text, options) {
    return textJob(this, text, options, (...job) => native.countAsync(...job));
  }

  /** decode() on the libuv thread pool; { signal } cancels. */
  async decodeAsync(tokens, options) {
    const id = idOf(this);
    const ranks = args.checkTokens(tokens);
    const opts = args.checkOptions(options);
    const lossy = args.checkBoolean(opts.lossy, 'options.lossy');
    return withSignal(args.checkSignal(opts.signal), (flag) => native.decodeAsync(id, ranks, lossy, flag));
  }

  /** The count of each text, in order, on up to `threads` native threads (fewer for a small batch). */
  countBatch(texts, options) {
    const id = idOf(this);
    const list = batchTexts(texts);
    const opts = args.checkOptions(options);
    const [allowed, disallowed] = specialPolicy(this, opts);
    return native.countBatch(id, list, args.checkBoolean(opts.lossy, 'options.lossy'), allowed, disallowed,
      threadsFor(list, args.checkThreads(opts.threads, DEFAULT_THREADS)));
  }

  /** The ranks of each text, in order, on up to `threads` native threads. */
  encodeBatch(texts, options) {
    const id = idOf(this);
    const list = batchTexts(texts);
    const opts = args.checkOptions(options);
    const [allowed, disallowed] = specialPolicy(this, opts);
    return native.encodeBatch(id, list, args.checkBoolean(opts.lossy, 'options.lossy'), allowed, disallowed,
      threadsFor(list, args.checkThreads(opts.threads, DEFAULT_THREADS)));
  }

  /** countBatch() off the event loop; { signal } cancels. */
  async countBatchAsync(texts, options) {
    const id = idOf(this);
    const list = batchTexts(texts);
    const opts = args.checkOptions(options);
    const [allowed, disallowed] = specialPolicy(this, opts);
    const lossy = args.checkBoolean(opts.lossy, 'options.lossy');
    const threads = threadsFor(list, args.checkThreads(opts.threads, DEFAULT_THREADS));
    return withSignal(args.checkSignal(opts.signal),
      (flag) => native.countBatchAsync(id, list, lossy, allowed, disallowed, threads, flag));
  }

  /** encodeBatch() off the event loop; { signal } cancels. */
  async encodeBatchAsync(texts, options) {
    const id = idOf(this);
    const list = batchTexts(texts);
    const opts = args.checkOptions(options);
    const [allowed, disallowed] = specialPolicy(this, opts);
    const lossy = args.checkBoolean(opts.lossy, 'options.lossy');
    const threads = threadsFor(list, args.checkThreads(opts.threads, DEFAULT_THREADS));
    return withSignal(args.checkSignal(opts.signal),
      (flag) => native.encodeBatchAsync(id, list, lossy, allowed, disallowed, threads, flag));
  }

  [util.inspect.custom](depth, options, inspect) {
    if (depth < 0) return options.stylize(`[Encoding ${this.#name}]`, 'special');
    return `Encoding ${inspect({ name: this.#name, vocabularySize: this.#vocabularySize }, options)}`;
  }

  get [Symbol.toStringTag]() {
    return 'Encoding';
  }

  // The encoding number of an instance; a TypeError for anything else.
  static idOf(enc) {
    if (enc === null || typeof enc !== 'object' || !(#id in enc)) {
      throw new TypeError('The receiver must be an Encoding (from Encoding.get or Encoding.forModel)');
    }
    return enc.#id;
  }
}

const idOf = Encoding.idOf;
delete Encoding.idOf;

// Adds methods to Encoding.prototype the way a class body does (writable,
// configurable, not enumerable); a name that exists already is an error.
function defineMethods(cls, methods) {
  for (const [name, method] of Object.entries(methods)) {
    if (Object.hasOwn(cls.prototype, name)) throw new Error(`Encoding.prototype.${name} is defined twice`);
    Object.defineProperty(cls.prototype, name, { value: method, writable: true, configurable: true, enumerable: false });
  }
}

module.exports = {
  Encoding,
  internals: { native, args, idOf, specialPolicy, defineMethods, unknownEncoding },
};
