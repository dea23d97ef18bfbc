#!/usr/bin/env node
// Cuts a text down to at most N tokens, at a token boundary, without ever
// splitting a character.
//
//   node examples/truncate.js N [FILE] [MODEL]   (stdin when FILE is "-" or missing)
'use strict';
const fs = require('node:fs');
// In your own project: require('brasswick').
const { getBpeFromModel } = require('..');

function truncate(bpe, text, maxTokens) {
  const ids = bpe.encodeOrdinary(text);
  if (ids.length <= maxTokens) return { text, kept: ids.length, total: ids.length };
  // A cut may fall inside a character that spans two tokens; decoding then
  // fails, and dropping tokens from the end until it succeeds keeps whole
  // characters only.
  for (let kept = maxTokens; kept >= 0; kept -= 1) {
    try {
      return { text: bpe.decode(ids.slice(0, kept)), kept, total: ids.length };
    } catch (error) {
      if (!error.message.startsWith('Unable to decode into a valid UTF-8 string')) throw error;
    }
  }
  return { text: '', kept: 0, total: ids.length };
}

const [limit, file = '-', model = 'gpt-4o'] = process.argv.slice(2);
const maxTokens = Number(limit);
if (!Number.isInteger(maxTokens) || maxTokens < 0) {
  console.error('usage: node examples/truncate.js N [FILE] [MODEL]');
  process.exit(2);
}
const text = fs.readFileSync(file === '-' ? 0 : file, 'utf8');
const result = truncate(getBpeFromModel(model), text, maxTokens);
process.stdout.write(result.text);
console.error(`kept ${result.kept} of ${result.total} tokens`);
