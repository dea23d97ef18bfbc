// Child-process side of bench/run.js: figures that need a fresh process
// (first construction, resident memory) or that may run away (scaling of
// inputs that the engine handles in worse than linear time). Each prints its
// results as JSON lines on stdout, so that the parent keeps what was measured
// even when it has to kill the child.
//
//   node bench/probes.js scaling <encoding> <kind> <prose file> <budget ms>
//   node bench/probes.js construct
//   node --expose-gc bench/probes.js memory <encoding> <count>
//   node --expose-gc bench/probes.js footprint <text file> <encodings>
//   node --expose-gc bench/probes.js syncloop iterator|encoder <count>
'use strict';
const fs = require('node:fs');
const { loadAddon, ENCODERS, measure, nowMs, SCALING_KINDS } = require('./common');

const SIZES = [1e4, 1e5, 1e6, 1e7];
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// Slices of about `bytes` each, cut on character boundaries, taken one after
// the other from the start of `buf`.
function slices(buf, bytes, count) {
  const continuation = (at) => at < buf.length && (buf[at] & 0xc0) === 0x80;
  const out = [];
  for (let k = 0; k < count; k++) {
    let start = k * bytes;
    let end = Math.min(buf.length, start + bytes);
    while (continuation(start)) start++;
    while (end > start && continuation(end)) end--;
    out.push(buf.toString('utf8', start, end));
  }
  return out;
}

function scaling(encoding, kind, proseFile, budgetMs) {
  const addon = loadAddon();
  const bpe = addon[ENCODERS[encoding]]();
  const prose = kind === 'prose' ? fs.readFileSync(proseFile, 'utf8') : '';
  const full = Buffer.from(SCALING_KINDS[kind](SIZES[SIZES.length - 1], prose), 'utf8');
  let prev = null;
  for (const bytes of SIZES) {
    if (prev) {
      // Skip a step that would take too long at the growth seen so far: a
      // row that is quadratic would otherwise take minutes or hours.
      const growth = prev.ratio ? Math.max(10, prev.ratio) : 10;
      const projectedMs = prev.ms * growth;
      if (projectedMs > budgetMs) {
        emit({ bytes, skipped: true, projectedMs });
        continue;
      }
    }
    // Small sizes cycle through distinct slices, so that the tables are no
    // warmer than for real traffic; the largest is the whole input.
    const inputs = slices(full, bytes, Math.min(100, Math.floor(full.length / bytes)));
    let next = 0;
    let m;
    try {
      m = measure(() => bpe.encodeOrdinary(inputs[next++ % inputs.length]),
        { minMs: 200, minReps: inputs.length > 1 ? inputs.length : 1, warmup: bytes <= 1e6, maxMs: budgetMs });
    } catch (e) {
      emit({ bytes, error: String(e && e.message) });
      prev = null;
      continue;
    }
    const ratio = prev ? m.medianMs / prev.ms : null;
    emit({ bytes, ms: m.medianMs, reps: m.reps, ratio });
    prev = { ms: m.medianMs, ratio };
  }
}

function construct() {
  const t0 = nowMs();
  const addon = loadAddon();
  const requireMs = nowMs() - t0;
  const out = { requireMs, encodings: {} };
  for (const encoding of ['cl100k_base', 'o200k_base']) {
    const make = addon[ENCODERS[encoding]];
    const t1 = nowMs();
    const first = make();
    const firstMs = nowMs() - t1;
    const keep = [first];
    const next = measure(() => keep.push(make()), { minMs: 200, minReps: 20, maxReps: 200, warmup: false });
    out.encodings[encoding] = { firstMs, nextMs: next.medianMs, nextReps: next.reps };
  }
  emit(out);
}

function rssAfterGc() {
  for (let i = 0; i < 3; i++) global.gc();
  return process.memoryUsage().rss;
}

function memory(encoding, count) {
  if (typeof global.gc !== 'function') throw new Error('run with --expose-gc');
  const addon = loadAddon();
  const make = addon[ENCODERS[encoding]];
  // A throwaway encoder first, so that one-time costs of the module that are
  // not the encoding's (first call paths, lazy code) are in the baseline.
  addon.r50KBase();
  const base = rssAfterGc();
  const live = [make()];
  const one = rssAfterGc();
  // Stop early rather than exhaust the machine when each encoder carries its
  // own tables; the rest is then extrapolated from what was measured.
  const limit = 2 * 1024 ** 3;
  let extrapolated = false;
  while (live.length < count) {
    live.push(make());
    if (live.length % 10 === 0 && process.memoryUsage().rss - one > limit) {
      extrapolated = true;
      break;
    }
  }
  const many = rssAfterGc();
  const built = live.length;
  const perExtra = (many - one) / Math.max(1, built - 1);
  emit({
    encoding, count, built, extrapolated,
    oneBytes: one - base,
    manyBytes: extrapolated ? one - base + perExtra * (count - 1) : many - base,
    addedBytes: extrapolated ? perExtra * (count - 1) : many - one,
    perEncoderBytes: perExtra,
  });
}

// Memory of this process from /proc/self/smaps_rollup, in bytes: resident;
// private (pages no other process maps right now, file pages included); and
// anonymous (heap and the like, which no other process can ever share).
function rollup() {
  const text = fs.readFileSync('/proc/self/smaps_rollup', 'utf8');
  const kb = (field) => Number((text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm')) || [0, NaN])[1]) * 1024;
  return { rss: kb('Rss'), private: kb('Private_Clean') + kb('Private_Dirty'), anonymous: kb('Anonymous') };
}

// A process that loaded the module, made all five encoders and encoded about
// 1 MB of English with `encodings` ('o200k_base', or 'all' for each of the
// five in turn); prints its own memory, taken after a collection.
function footprint(textFile, encodings) {
  const addon = loadAddon();
  const bpes = { o200k_base: addon.o200KBase(), cl100k_base: addon.cl100KBase(), p50k_base: addon.p50KBase(),
    p50k_edit: addon.p50KEdit(), r50k_base: addon.r50KBase() };
  const buf = fs.readFileSync(textFile);
  const cut = buf.lastIndexOf(0x0a, 1e6 - 1);
  const text = buf.subarray(0, cut < 0 ? Math.min(buf.length, 1e6) : cut + 1).toString('utf8');
  let tokens = 0;
  for (const [name, bpe] of Object.entries(bpes)) {
    if (encodings === 'all' || encodings === name) tokens += bpe.encodeOrdinary(text).length;
  }
  if (typeof global.gc === 'function') for (let i = 0; i < 3; i++) global.gc();
  emit({ bytes: Buffer.byteLength(text), tokens, ...rollup() });
}

// RSS growth over `count` steps of a loop that never yields to the event
// loop, with a full collection every 10,000 steps.
function syncloop(kind, count) {
  const addon = loadAddon();
  const bpe = addon.cl100KBase();
  const step = kind === 'iterator'
    ? () => { const it = bpe.splitByTokenOrdinaryIter('a b'); while (!it.next().done); }
    : () => addon.cl100KBase();
  const before = process.memoryUsage().rss;
  const t0 = nowMs();
  for (let i = 1; i <= count; i++) {
    step();
    if (i % 10000 === 0) global.gc();
  }
  emit({ grownBytes: process.memoryUsage().rss - before, ms: nowMs() - t0 });
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'scaling') scaling(args[0], args[1], args[2], Number(args[3]));
else if (mode === 'construct') construct();
else if (mode === 'memory') memory(args[0], Number(args[1]));
else if (mode === 'footprint') footprint(args[0], args[1]);
else if (mode === 'syncloop') syncloop(args[0], Number(args[1]));
else {
  console.error('usage: probes.js scaling|construct|memory|footprint ...');
  process.exit(2);
}
