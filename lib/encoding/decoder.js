'use strict';
// Streaming decode: ranks arrive a few at a time, text leaves as soon as its
// characters are whole. A character whose bytes are split across tokens is
// held until its last byte arrives, so the pieces never hold a broken
// character and, joined, equal the lossy decode of all the ranks at once.
//
// Most tokens are whole characters on their own: their text is kept per
// encoding after first use, and writing one costs an array lookup. The rest
// (and any token after held bytes) go through the byte path, which decodes
// the few bytes at hand by hand rather than paying a TextDecoder call.
const { native, args } = require('./encoding').internals;

const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const REPLACEMENT = '\ufffd';
const NONE = Object.freeze([]);

// Per encoding number: rank -> its text when its bytes are valid UTF-8 on
// their own, and rank -> its bytes. Filled in as ranks are first seen;
// created at full length so that V8 keeps them as flat arrays.
const tables = new Map();

function tableOf(id, size) {
  let table = tables.get(id);
  if (!table) {
    table = { texts: new Array(size).fill(undefined), bytes: new Array(size).fill(undefined) };
    tables.set(id, table);
  }
  return table;
}

// Looks a rank up in the addon (which throws decode's error for an unknown
// one) and files it in the table.
function learn(id, table, rank) {
  const bytes = native.decodeBytes(id, Uint32Array.of(rank));
  table.bytes[rank] = bytes;
  try {
    table.texts[rank] = strictUtf8.decode(bytes);
  } catch {
    // not whole on its own: only its bytes are kept
  }
}

// One string per character completed across tokens, made once: a stream of
// Chinese text completes the same few thousand characters over and over.
const chars = new Array(0x10000).fill(undefined);
function charOf(code) {
  if (code >= 0x10000) return String.fromCharCode(0xD7C0 + (code >> 10), 0xDC00 | (code & 0x3FF));
  return chars[code] ?? (chars[code] = String.fromCharCode(code));
}

// Decodes bytes[0, end): each bad sequence becomes one U+FFFD (its maximal
// valid start, as TextDecoder and decode do), or, when `strict`, returns null.
// Stops before a sequence that is valid so far but cut off by `end`, and
// reports where in `stop.at`: those bytes wait for the next token.
function decodeBytes(bytes, end, strict, stop) {
  let out = '';
  let i = 0;
  while (i < end) {
    const lead = bytes[i];
    if (lead < 0x80) {
      out += String.fromCharCode(lead);
      i++;
      continue;
    }
    const need = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : 0;
    let code = need === 1 ? lead & 0x1F : need === 2 ? lead & 0x0F : lead & 0x07;
    let j = i + 1;
    let bad = need === 0;
    for (let k = 1; k <= need && !bad; k++, j++) {
      if (j >= end) {
        stop.at = i;
        return out;
      }
      const next = bytes[j];
      // The second byte's range depends on the lead; later ones are plain continuations.
      const lo = k > 1 ? 0x80 : lead === 0xE0 ? 0xA0 : lead === 0xF0 ? 0x90 : 0x80;
      const hi = k > 1 ? 0xBF : lead === 0xED ? 0x9F : lead === 0xF4 ? 0x8F : 0xBF;
      if (next < lo || next > hi) {
        bad = true;
        break;
      }
      code = (code << 6) | (next & 0x3F);
    }
    if (bad) {
      if (strict) return null;
      out += REPLACEMENT;
      i = need === 0 ? i + 1 : j;
    } else {
      out += charOf(code);
      i = j;
    }
  }
  stop.at = end;
  return out;
}

const isRank = (value) => typeof value === 'number' && value >= 0 && value <= 0xFFFFFFFF && Number.isInteger(value);

class TokenDecoder {
  #id;
  #fatal;
  #table;
  // The bytes of an unfinished character (at most three), packed into one
  // number: count << 24 | first << 16 | second << 8 | third. 0 when none.
  #held = 0;
  #heldRanks = NONE; // when fatal: the ranks those bytes came from, to report a failure as decode does
  #scratch = new Uint8Array(256);
  #stop = { at: 0 };

  /** @internal Use enc.decoder(options). */
  constructor(id, size, fatal) {
    this.#id = id;
    this.#fatal = fatal;
    this.#table = tableOf(id, size);
  }

  /**
   * The text that the ranks complete. Bytes of a character that is not yet
   * whole are held for the next call. A call that throws (an unknown rank,
   * or invalid UTF-8 when fatal) changes nothing.
   */
  write(tokens) {
    // The common case, kept small so that it inlines into the caller's loop:
    // whole characters, nothing held.
    if (this.#held === 0 && (Array.isArray(tokens) || tokens instanceof Uint32Array)) {
      const texts = this.#table.texts;
      const n = tokens.length;
      if (n === 0) return '';
      let out = texts[tokens[0]];
      if (out === undefined || typeof tokens[0] !== 'number') return this.#write(tokens, 0, '');
      for (let i = 1; i < n; i++) {
        const text = texts[tokens[i]];
        if (text === undefined || typeof tokens[i] !== 'number') return this.#write(tokens, i, out);
        out += text;
      }
      return out;
    }
    return this.#write(tokens, 0, '');
  }

  // write() from token `i` on, with `out` decoded before it.
  #write(tokens, i, out) {
    let ranks = tokens;
    if (!Array.isArray(tokens) && !(tokens instanceof Uint32Array)) ranks = args.checkTokens(tokens);
    const table = this.#table;
    const texts = table.texts;
    let held = this.#held;
    let heldRanks = this.#heldRanks;
    for (; i < ranks.length; i++) {
      const rank = ranks[i];
      if (!isRank(rank)) args.checkTokens(tokens); // throws decode's error, naming the index
      if (table.bytes[rank] === undefined) learn(this.#id, table, rank);
      const text = texts[rank];
      if (held === 0 && text !== undefined) {
        out += text;
        continue;
      }
      const own = table.bytes[rank];
      const count = held >>> 24;
      let scratch = this.#scratch;
      if (scratch.length < count + own.length) scratch = this.#scratch = new Uint8Array(2 * (count + own.length));
      for (let k = 0; k < count; k++) scratch[k] = (held >>> (16 - 8 * k)) & 0xFF;
      for (let k = 0; k < own.length; k++) scratch[count + k] = own[k];
      const length = count + own.length;
      const from = this.#fatal ? [...heldRanks, rank] : heldRanks;
      const done = decodeBytes(scratch, length, this.#fatal, this.#stop);
      if (done === null) this.#fail(from);
      out += done;
      held = 0;
      for (let at = this.#stop.at, k = 0; at < length; at++, k++) held |= scratch[at] << (16 - 8 * k);
      if (this.#stop.at < length) held = (held | ((length - this.#stop.at) << 24)) >>> 0;
      heldRanks = held === 0 ? NONE : from;
    }
    this.#held = held;
    this.#heldRanks = heldRanks;
    return out;
  }

  /**
   * The rest: an unfinished character becomes U+FFFD, or, when fatal, an
   * InvalidUtf8 error as decode gives. The decoder is then ready for a new
   * stream either way.
   */
  end() {
    const held = this.#held;
    const ranks = this.#heldRanks;
    this.#held = 0;
    this.#heldRanks = NONE;
    if (held === 0) return '';
    if (this.#fatal) this.#fail(ranks);
    return REPLACEMENT; // held bytes are always the valid start of one character
  }

  // Throws decode's InvalidUtf8 error for the ranks that made the bad bytes.
  #fail(ranks) {
    native.decode(this.#id, Uint32Array.from(ranks), false);
    const error = new Error('Unable to decode into a valid UTF-8 string');
    error.code = 'InvalidUtf8';
    throw error;
  }

  get [Symbol.toStringTag]() {
    return 'TokenDecoder';
  }
}

module.exports = { TokenDecoder };
