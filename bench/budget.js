// Text by token budget against counting the same text, measured side by side:
// truncate of a 10 MB text to 1,000 tokens, chunks of it at 512 tokens, and
// the streaming decoder fed one rank at a time against decode of all of them.
'use strict';
const path = require('node:path');
const { measure } = require('./common');

const TEN_MB = 10 * 1000 * 1000;

// The text repeated (a line at a time) to about `bytes` of UTF-8.
function grow(text, bytes) {
  const unit = Buffer.byteLength(text);
  const times = Math.ceil(bytes / unit);
  return Array.from({ length: times }, () => text).join('\n');
}

// Medians of A and B timed in alternation, `rounds` times each.
function sideBySide(a, b, { rounds = 5, minMs = 0 } = {}) {
  const ta = [];
  const tb = [];
  a();
  b();
  for (let i = 0; i < rounds; i++) {
    ta.push(measure(a, { minMs, minReps: 1, warmup: false }).medianMs);
    tb.push(measure(b, { minMs, minReps: 1, warmup: false }).medianMs);
  }
  const median = (xs) => xs.sort((x, y) => x - y)[xs.length >> 1];
  return { aMs: median(ta), bMs: median(tb) };
}

function runBudget(results, texts, { quick = false } = {}) {
  const { Encoding } = require(path.join(__dirname, '..', 'lib', 'encoding'));
  const rounds = quick ? 2 : 5;
  results.budget = { rows: [], decoder: [] };
  for (const name of ['cl100k_base', 'o200k_base']) {
    const enc = Encoding.get(name);
    for (const kind of ['prose', 'code', 'nonlatin']) {
      const text = grow(texts[kind], TEN_MB);
      const bytes = Buffer.byteLength(text);
      const truncate = sideBySide(() => enc.truncate(text, 1000), () => enc.count(text), { rounds });
      const chunks = sideBySide(() => enc.chunks(text, { maxTokens: 512 }), () => enc.count(text), { rounds: quick ? 1 : 3 });
      results.budget.rows.push({
        encoding: name, text: kind, bytes,
        truncateMs: truncate.aMs, countMs: truncate.bMs, truncatePct: (100 * truncate.aMs) / truncate.bMs,
        chunksMs: chunks.aMs, chunksCountMs: chunks.bMs, chunksRatio: chunks.aMs / chunks.bMs,
      });
    }
    for (const kind of ['prose', 'nonlatin']) {
      const tokens = enc.encode(texts[kind].slice(0, 1_000_000), { disallowedSpecial: [] });
      const list = Array.from(tokens);
      // One rank per write, as a caller that forwards each piece would: the
      // pieces are kept, not joined, so the figure is the decoder's own.
      const pieces = new Array(list.length + 1);
      const streamed = () => {
        const decoder = enc.decoder();
        for (let i = 0; i < list.length; i++) pieces[i] = decoder.write([list[i]]);
        pieces[list.length] = decoder.end();
        return pieces.length;
      };
      // The same, joining the pieces into one string as it goes.
      const joined = () => {
        const decoder = enc.decoder();
        let out = '';
        for (let i = 0; i < list.length; i++) out += decoder.write([list[i]]);
        return (out + decoder.end()).length;
      };
      const decode = () => enc.decode(tokens, { lossy: true }).length;
      const same = joined() === decode();
      const kept = sideBySide(streamed, decode, { rounds });
      const glued = sideBySide(joined, decode, { rounds });
      results.budget.decoder.push({
        encoding: name, text: kind, tokens: tokens.length, same,
        streamMs: kept.aMs, decodeMs: kept.bMs, throughputRatio: kept.bMs / kept.aMs,
        joinedMs: glued.aMs, joinedDecodeMs: glued.bMs, joinedRatio: glued.bMs / glued.aMs,
      });
    }
  }
  return results.budget;
}

module.exports = { runBudget };
