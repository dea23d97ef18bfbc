// The command line's cut scan against counting the same bytes, side by side:
// what finding the safe places costs next to the work they make possible.
'use strict';
const path = require('node:path');
const { measure } = require('./common');

const TEN_MB = 10 * 1000 * 1000;
const BLOCK = 1 << 20;

async function runCli(results, texts, { quick = false } = {}) {
  const { Encoding } = require(path.join(__dirname, '..', 'lib', 'encoding'));
  const { segments } = require(path.join(__dirname, '..', 'lib', 'cli', 'input'));
  const enc = Encoding.get('o200k_base');
  const specials = Object.keys(enc.specialTokens);
  const rounds = quick ? 2 : 5;
  results.cli = { rows: [] };
  for (const kind of ['prose', 'code', 'nonlatin']) {
    const unit = Buffer.from(`${texts[kind]}\n`);
    const bytes = Buffer.concat(Array(Math.ceil(TEN_MB / unit.length)).fill(unit));
    const blocks = [];
    for (let at = 0; at < bytes.length; at += BLOCK) blocks.push(bytes.subarray(at, at + BLOCK));
    // segments() takes any iterable of blocks.
    const scanMs = [];
    const countMs = [];
    let cut = 0;
    for (let i = 0; i < rounds; i++) {
      const t0 = process.hrtime.bigint();
      cut = 0;
      for await (const segment of segments(blocks, specials)) cut += segment.bytes.length > 0 ? 1 : 0;
      scanMs.push(Number(process.hrtime.bigint() - t0) / 1e6);
      countMs.push(measure(() => enc.count(bytes, { disallowedSpecial: [] }), { minMs: 0, minReps: 1, warmup: false }).medianMs);
    }
    const median = (xs) => xs.sort((x, y) => x - y)[xs.length >> 1];
    const row = { text: kind, bytes: bytes.length, segments: cut, scanMs: median(scanMs), countMs: median(countMs) };
    row.ratio = row.scanMs / row.countMs;
    results.cli.rows.push(row);
  }
  return results.cli;
}

module.exports = { runCli };
