'use strict';
// Memory soak: encoders and iterators are made and dropped, texts encoded and
// decoded, over and over; once warm, resident memory must stay flat.
//   BRASSWICK_SOAK=1     one minute
//   BRASSWICK_SOAK=300   five minutes
// By default it runs a few seconds as part of `npm test`.
const test = require('node:test');
const assert = require('node:assert/strict');

const m = require('../..');

const soak = process.env.BRASSWICK_SOAK;
const seconds = soak ? (Number(soak) > 1 ? Number(soak) : 60) : 4;

const texts = [
  'The quick brown fox jumps over the lazy dog. '.repeat(200),
  '<|endoftext|>Grüße, 世界! 😀 <|fim_prefix|>x<|fim_suffix|>',
  ' '.repeat(2000) + '\n'.repeat(200) + 'z'.repeat(2000),
];

function round() {
  for (const make of [m.cl100KBase, m.o200KBase, m.p50KEdit]) {
    const bpe = make();
    for (const text of texts) {
      const ranks = bpe.encodeWithSpecialTokens(text);
      assert.equal(bpe.decode(ranks), text);
      bpe.encode(text, ['<|endoftext|>']);
      const it = bpe.splitByTokenIter(text, true);
      it.next();
      it.next();
      if (ranks.length % 2) it.return(); // dropped half-way or after a return
    }
    try {
      bpe.decode([4294967295]);
    } catch {
      // the error path allocates and frees too
    }
  }
  const message = { role: 'user', content: texts[0], name: 'bob' };
  m.numTokensFromMessages('gpt-4o', [message, message]);
  m.getBpeFromModel('gpt-3.5-turbo').splitByTokenOrdinary(texts[1]);
}

function residentMiB() {
  global.gc();
  global.gc();
  return process.memoryUsage().rss / (1024 * 1024);
}

test(`resident memory stays flat over ${seconds} s of create, drop, encode and decode`, { timeout: (seconds + 120) * 1000 }, async (t) => {
  // The event loop turns after every round, as it does between requests: the
  // finalisers of dropped wrappers run from it.
  const turn = () => new Promise((resolve) => setImmediate(resolve));
  const warmUntil = Date.now() + Math.max(2000, seconds * 250);
  while (Date.now() < warmUntil) {
    round();
    await turn();
  }
  const warm = residentMiB();
  const samples = [];
  const until = Date.now() + seconds * 1000;
  let rounds = 0;
  let next = Date.now();
  while (Date.now() < until) {
    round();
    await turn();
    rounds += 1;
    if (Date.now() >= next) {
      samples.push(residentMiB());
      next = Date.now() + Math.max(500, seconds * 50);
    }
  }
  const end = residentMiB();
  const peak = Math.max(...samples, end);
  t.diagnostic(`rounds ${rounds}; RSS MiB warm ${warm.toFixed(1)}, end ${end.toFixed(1)}, peak ${peak.toFixed(1)}`);
  assert.ok(end - warm < 48, `resident memory grew from ${warm.toFixed(1)} to ${end.toFixed(1)} MiB`);
});
