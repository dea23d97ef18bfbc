#!/usr/bin/env node
// Streams a large file through the encoder a segment at a time, without
// holding the whole text: prints the token count and the most frequent tokens.
//
//   node examples/stream_tokens.js FILE [MODEL]   (default model: gpt-4o)
'use strict';
const fs = require('node:fs');
// In your own project: require('brasswick').
const { getBpeFromModel } = require('..');

const SEGMENT = 1 << 20;

// The text may be cut between an ASCII letter and a space or line feed: the
// encodings never join those into one piece, so both sides encode to the
// tokens of the whole. Returns the last such place after `from`, or -1.
function lastSafeCut(text, from) {
  for (let i = text.length - 1; i > from; i -= 1) {
    const c = text.charCodeAt(i);
    if (c !== 0x20 && c !== 0x0a) continue;
    const before = text.charCodeAt(i - 1) | 0x20;
    if (before >= 0x61 && before <= 0x7a) return i;
  }
  return -1;
}

async function main() {
  const [file, model = 'gpt-4o'] = process.argv.slice(2);
  if (!file) {
    console.error('usage: node examples/stream_tokens.js FILE [MODEL]');
    process.exit(2);
  }
  const bpe = getBpeFromModel(model);
  const counts = new Map();
  let tokens = 0;
  // Counted by id: tokens that hold part of a character would all read as
  // "\uFFFD" as strings and collapse into one entry.
  const take = (segment) => {
    const ids = bpe.encodeOrdinary(segment);
    tokens += ids.length;
    for (const id of ids) counts.set(id, (counts.get(id) ?? 0) + 1);
  };
  const label = (id) => {
    try {
      return JSON.stringify(bpe.decode([id]));
    } catch {
      return '(part of a character)';
    }
  };

  let pending = '';
  let scanned = 0; // no place to cut ends before this index of `pending`
  // A 'utf8' stream never splits a character between two chunks.
  for await (const chunk of fs.createReadStream(file, { encoding: 'utf8', highWaterMark: SEGMENT })) {
    pending += chunk;
    if (pending.length < SEGMENT) continue;
    const cut = lastSafeCut(pending, Math.max(scanned - 1, 0));
    if (cut > 0) {
      take(pending.slice(0, cut));
      pending = pending.slice(cut);
    }
    scanned = pending.length;
  }
  take(pending);

  console.log(`${tokens} tokens`);
  const top = [...counts].sort((a, b) => b[1] - a[1] || a[0] - b[0]).slice(0, 10);
  for (const [id, n] of top) console.log(`${String(n).padStart(8)}  ${String(id).padStart(6)}  ${label(id)}`);
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
