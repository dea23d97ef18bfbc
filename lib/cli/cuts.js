'use strict';
// Where UTF-8 text may be cut so that encoding the two sides apart gives the
// tokens of the whole, found in one pass over the bytes.
//
// A cut at byte i is safe when the character before it is a letter and the
// one at i is a non-letter that no split pattern of these encodings joins to
// a preceding letter: ASCII other than letters and the apostrophe (which
// starts the contractions 's, 't, ...), or a punctuation or space character.
// Every pattern puts a letter only in letter pieces, which end at the first
// character that is no letter or mark, so a piece ends at i; and that piece
// is found the same whether i holds that character or the text ends there
// (no letter alternative looks ahead). The right side then starts where the
// scan of the whole text resumes. A special token spanning i would be cut
// in two, so those places are refused too.

const APOSTROPHE = 0x27;
const isAsciiLetter = (b) => (b >= 0x41 && b <= 0x5a) || (b >= 0x61 && b <= 0x7a);

// Classes of code points, worked out once each: 1 a letter, 2 punctuation or
// a space separator, 3 neither. Unassigned ones (in this Node's Unicode) are
// neither, which keeps a cut away from characters assigned since.
const LETTER = 1;
const BREAK = 2;
const NEITHER = 3;
const classes = new Uint8Array(0x110000);
function classOf(point) {
  let known = classes[point];
  if (known === 0) {
    const char = String.fromCodePoint(point);
    known = /\p{L}/u.test(char) ? LETTER : /[\p{P}\p{Zs}]/u.test(char) ? BREAK : NEITHER;
    classes[point] = known;
  }
  return known;
}

// The code point of a well-formed sequence at `at` of `length` bytes.
function decodeAt(bytes, at, length) {
  let point = bytes[at] & (0x7f >> length);
  for (let k = 1; k < length; k += 1) point = (point << 6) | (bytes[at + k] & 0x3f);
  return point;
}

function sequenceLength(lead) {
  return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
}

// Finds safe cuts in a stream of byte blocks. `specials` are the special-token
// texts, which must not be cut.
class CutScanner {
  constructor(specials) {
    // Bytes that follow a letter inside some special token: only a cut before
    // one of them needs the full check.
    this.specials = specials.map((text) => Buffer.from(text, 'utf8'));
    this.inSpecial = new Uint8Array(256);
    for (const special of this.specials) {
      for (let k = 1; k < special.length; k += 1) {
        if (isAsciiLetter(special[k - 1]) || special[k - 1] >= 0x80) this.inSpecial[special[k]] = 1;
      }
    }
    this.longest = Math.max(0, ...this.specials.map((s) => s.length));
  }

  // Whether a special token spans the cut at `i` of `bytes`; `bytes` holds
  // the text up to its end, or `this.longest` bytes beyond `i` at least.
  spansSpecial(bytes, i) {
    for (const special of this.specials) {
      for (let k = 1; k < special.length; k += 1) {
        const from = i - k;
        if (from < 0 || from + special.length > bytes.length) continue;
        if (bytes.compare(special, 0, special.length, from, from + special.length) === 0) return true;
      }
    }
    return false;
  }

  // Whether the character that ends at `i` is a letter.
  letterBefore(bytes, i) {
    const last = bytes[i - 1];
    if (last < 0x80) return isAsciiLetter(last);
    let start = i - 1;
    while (start > 0 && i - start < 4 && (bytes[start] & 0xc0) === 0x80) start -= 1;
    const length = sequenceLength(bytes[start]);
    if (length !== i - start) return false;
    return classOf(decodeAt(bytes, start, length)) === LETTER;
  }

  // The last safe cut at an index in [from, to) of `bytes`, or -1. `bytes`
  // must hold 4 bytes before `from` (or start the text) and `this.longest`
  // bytes from `to` on (or end the text).
  lastCut(bytes, from, to) {
    // Backwards: ordinary text has a safe place every few bytes from its end.
    for (let i = to - 1; i >= Math.max(from, 1); i -= 1) {
      const b = bytes[i];
      if (b < 0x80) {
        if (isAsciiLetter(b) || b === APOSTROPHE) continue;
      } else {
        const length = sequenceLength(b);
        if (length === 0 || i + length > bytes.length) continue;
        if (classOf(decodeAt(bytes, i, length)) !== BREAK) continue;
      }
      if (!this.letterBefore(bytes, i)) continue;
      if (this.inSpecial[b] && this.spansSpecial(bytes, i)) continue;
      return i;
    }
    return -1;
  }
}

module.exports = { CutScanner };
