'use strict';
// UTF-8 checks that TextDecoder does not offer: where the first invalid
// sequence starts, and where a block of bytes may be cut without splitting a
// character.

// Byte offset of the first byte that does not start a well-formed sequence
// (the position a strict decoder stops at), or -1 when `bytes` is valid.
// Overlong forms, surrogates, code points above U+10FFFF and sequences cut
// off by the end of `bytes` are all invalid.
function invalidUtf8Offset(bytes) {
  const n = bytes.length;
  let i = 0;
  while (i < n) {
    const lead = bytes[i];
    if (lead < 0x80) {
      i += 1;
      continue;
    }
    let more;
    let low = 0x80;
    let high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      more = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      more = 2;
      if (lead === 0xe0) low = 0xa0; // below: overlong
      if (lead === 0xed) high = 0x9f; // above: surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      more = 3;
      if (lead === 0xf0) low = 0x90; // below: overlong
      if (lead === 0xf4) high = 0x8f; // above: beyond U+10FFFF
    } else {
      return i;
    }
    if (i + 1 >= n || bytes[i + 1] < low || bytes[i + 1] > high) return i;
    for (let k = 2; k <= more; k += 1) {
      if (i + k >= n || (bytes[i + k] & 0xc0) !== 0x80) return i;
    }
    i += more + 1;
  }
  return -1;
}

// Length of the longest prefix of `bytes` that does not end inside a
// multi-byte sequence; the rest (at most 3 bytes) waits for the next block.
function completePrefixLength(bytes) {
  const n = bytes.length;
  for (let back = 1; back <= 3 && back <= n; back += 1) {
    const b = bytes[n - back];
    if ((b & 0xc0) === 0x80) continue;
    const length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

module.exports = { invalidUtf8Offset, completePrefixLength };
