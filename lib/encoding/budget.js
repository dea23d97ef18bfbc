'use strict';
// Text by token budget on Encoding instances: truncate, chunks, offsets, and
// streaming decode. Offsets are UTF-16 indices into the string given.
const { Encoding, internals } = require('./encoding');
const { TokenDecoder } = require('./decoder');

const { native, args, idOf, specialPolicy, defineMethods } = internals;

function checkString(value, name = 'text') {
  if (typeof value !== 'string') throw args.typeError(name, 'of type string', value);
  return value;
}

function checkPositive(value, name) {
  args.checkLimit(value, name);
  if (value === 0) throw args.rangeError(name, 'a positive integer', value);
  return value;
}

// How much of a long text truncate reads at first, in UTF-16 units: room for
// the budget at a few units a token. A window that ends too soon to decide
// is widened fourfold.
const windowFor = (maxTokens) => maxTokens * 8 + 1024;

defineMethods(Encoding, {
  /**
   * The longest prefix of `text` whose own count is at most `maxTokens` and
   * that ends at a token boundary of the text's encoding and never inside a
   * character. The text itself when it fits; '' for 0.
   */
  truncate(text, maxTokens, options) {
    const id = idOf(this);
    checkString(text);
    args.checkLimit(maxTokens, 'maxTokens');
    const [allowed, disallowed] = specialPolicy(this, args.checkOptions(options));
    if (maxTokens === 0) return '';
    for (let size = windowFor(maxTokens); ; size *= 4) {
      const whole = size >= text.length;
      const length = native.truncate(id, whole ? text : text.slice(0, size), whole, maxTokens, allowed, disallowed);
      if (length >= 0) return length === text.length ? text : text.slice(0, length);
    }
  },

  /**
   * Consecutive pieces of `text` of at most `maxTokens` tokens each (by their
   * own count): [{ text, start, end, tokens }], with UTF-16 offsets. With
   * `overlap`, each starts about that many tokens before the previous end.
   */
  chunks(text, options) {
    const id = idOf(this);
    checkString(text);
    if (options === null || typeof options !== 'object') throw args.typeError('options', 'of type object', options);
    const maxTokens = checkPositive(options.maxTokens, 'options.maxTokens');
    const overlap = options.overlap === undefined ? 0 : args.checkLimit(options.overlap, 'options.overlap');
    if (overlap >= maxTokens) throw args.rangeError('options.overlap', `less than options.maxTokens (${maxTokens})`, overlap);
    const [allowed, disallowed] = specialPolicy(this, options);
    const flat = native.chunks(id, text, maxTokens, overlap, allowed, disallowed);
    const chunks = new Array(flat.length / 3);
    for (let i = 0, k = 0; k < flat.length; i++, k += 3) {
      const start = flat[k];
      const end = flat[k + 1];
      chunks[i] = { text: text.slice(start, end), start, end, tokens: flat[k + 2] };
    }
    return chunks;
  },

  /**
   * The ranks of `text` and, for each, the UTF-16 index of the character
   * that holds its first byte.
   */
  offsets(text, options) {
    const id = idOf(this);
    checkString(text);
    const [allowed, disallowed] = specialPolicy(this, args.checkOptions(options));
    const [tokens, starts] = native.offsets(id, text, allowed, disallowed);
    return { tokens, starts };
  },

  /** A streaming decoder: write(tokens) -> text completed so far, end() -> the rest. */
  decoder(options) {
    const id = idOf(this);
    const opts = args.checkOptions(options);
    return new TokenDecoder(id, this.maxTokenValue + 1, args.checkBoolean(opts.fatal, 'options.fatal'));
  },

  /** A TransformStream from token arrays (or single ranks) to strings. */
  decoderStream(options) {
    const decoder = this.decoder(options);
    return new TransformStream({
      transform(chunk, controller) {
        const text = decoder.write(typeof chunk === 'number' ? [chunk] : chunk);
        if (text !== '') controller.enqueue(text);
      },
      flush(controller) {
        const text = decoder.end();
        if (text !== '') controller.enqueue(text);
      },
    });
  },
});

module.exports = { TokenDecoder };
