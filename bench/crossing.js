// `crossing` section of bench/run.js: what crossing between JavaScript and
// the engine costs, for large results and arguments, for small calls and for
// iterators. With --baseline=<checkout> the other build is loaded into the
// same process and every figure is taken from both builds in alternating
// rounds (medians), so the two see the same load.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath, measure, linePrefix } = require('./common');

function builds(baseline) {
  const list = [{ name: 'this build', addon: require(addonPath()), file: addonPath() }];
  if (baseline) {
    const file = path.join(path.resolve(baseline), 'build', 'brasswick.node');
    if (!fs.existsSync(file)) throw new Error(`--baseline: ${file} is missing (build that checkout first)`);
    list.push({ name: 'baseline', addon: require(file), file });
  }
  return list;
}

// Runs each function in turn, `rounds` times over, and keeps each one's
// median of its per-round medians.
// `extra`, when given, runs once in each round after them.
function interleaved(fns, rounds, opts, extra = null) {
  const per = fns.map(() => []);
  for (let r = 0; r < rounds; r++) {
    fns.forEach((fn, i) => per[i].push(measure(fn, opts).medianMs));
    if (extra) extra();
  }
  return per.map((times) => times.sort((a, b) => a - b)[times.length >> 1]);
}

// Ways plain JavaScript can turn a Uint32Array into an Array, ns per element:
// the module fills an array made at its length by index, as the first does.
function arrayWays(n, opts) {
  const src = new Uint32Array(n).map((_, i) => (i * 2654435761) % 100000);
  const ways = {
    'index into new Array(n)': () => { const out = new Array(n); for (let i = 0; i < n; i++) out[i] = src[i]; return out; },
    'push onto []': () => { const out = []; for (let i = 0; i < n; i++) out.push(src[i]); return out; },
    'Array.from': () => Array.from(src),
    spread: () => [...src],
    'Array.prototype.slice.call': () => Array.prototype.slice.call(src),
  };
  const names = Object.keys(ways);
  const ms = interleaved(names.map((k) => ways[k]), 3, opts);
  return Object.fromEntries(names.map((k, i) => [k, 1e6 * ms[i] / n]));
}

// RSS growth of a synchronous loop in a fresh process (bench/probes.js).
function syncLoop(file, kind, count) {
  const r = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'probes.js'), 'syncloop', kind, String(count)], {
    env: { ...process.env, BRASSWICK_BENCH_ADDON: file }, encoding: 'utf8', timeout: 300000,
  });
  const line = r.stdout.trim().split('\n').pop();
  return line ? JSON.parse(line) : { error: r.stderr.trim().split('\n').pop() || `exit ${r.status}` };
}

async function runCrossing(results, { quick, baseline, texts, table, fmt, fmtMs }) {
  const list = builds(baseline);
  const rounds = quick ? 2 : 5;
  const opts = quick ? { minMs: 30, minReps: 2 } : { minMs: 200, minReps: 3 };
  const out = { rounds, builds: list.map((b) => b.name), large: [], small: [], loadAverage: os.loadavg() };
  const text = linePrefix(texts.prose, 1e6);
  const bytes = Buffer.byteLength(text);
  const [floorMs] = interleaved([() => Buffer.from(text, 'utf8')], rounds, { ...opts, minReps: 10 });
  out.floorMs = floorMs;

  // encodeOrdinary through each encoding; decode and the split through cl100k_base.
  const ENCODINGS = { cl100k_base: 'cl100KBase', o200k_base: 'o200KBase', r50k_base: 'r50KBase' };
  const perEncoding = list.map((b) => Object.fromEntries(Object.entries(ENCODINGS).map(([name, make]) => [name, b.addon[make]()])));
  const encoders = perEncoding.map((e) => e.cl100k_base);
  const ranks = encoders[0].encodeOrdinary(text);
  const large = [
    ...Object.keys(ENCODINGS).map((name) => ['encodeOrdinary', name, (bpe, e) => e[name].encodeOrdinary(text)]),
    ['decode', 'cl100k_base', (bpe) => bpe.decode(ranks)],
    ['splitByTokenOrdinary', 'cl100k_base', (bpe) => bpe.splitByTokenOrdinary(text)],
  ];
  // The engine alone on the same bytes, in this process and in the same
  // rounds (build/brasswick_engine_probe.node, the clock around the engine
  // call only): what the boundary adds to this build's encodeOrdinary.
  const probeFile = path.join(path.dirname(list[0].file), 'brasswick_engine_probe.node');
  const probe = fs.existsSync(probeFile) ? require(probeFile) : null;
  const utf8 = Buffer.from(text, 'utf8');
  const rows = [];
  // The median call leaves out the collections that a few calls pay for;
  // the mean of a run of calls takes them in.
  const batch = quick ? 4 : 10;
  for (const [op, encoding, run] of large) {
    const fns = list.map((_, i) => () => run(encoders[i], perEncoding[i]));
    const engineRounds = [];
    const ms = interleaved(fns, rounds, opts, probe && op === 'encodeOrdinary' ? () => {
      const t = [];
      for (let k = 0; k < 5; k++) t.push(probe.encodeOrdinary(encoding, utf8)[0]);
      engineRounds.push(t.sort((a, b) => a - b)[2]);
    } : null);
    const meanMs = interleaved(list.map((_, i) => () => { for (let k = 0; k < batch; k++) run(encoders[i], perEncoding[i]); }),
      rounds, { minMs: 0, minReps: 1, warmup: false }).map((t) => t / batch);
    const engineMs = engineRounds.length ? engineRounds.sort((a, b) => a - b)[engineRounds.length >> 1] : null;
    const row = { op, encoding, bytes, ms: ms[0], mbps: bytes / 1e6 / (ms[0] / 1e3), timesFloor: ms[0] / floorMs,
      baselineMs: ms[1] ?? null, speedup: ms[1] ? ms[1] / ms[0] : null,
      meanMs: meanMs[0], baselineMeanMs: meanMs[1] ?? null,
      engineMs, boundaryPct: engineMs ? 100 * (ms[0] - engineMs) / engineMs : null };
    out.large.push(row);
    rows.push([op, encoding, fmtMs(row.ms), fmt(row.mbps), fmt(row.timesFloor, 2), fmtMs(row.baselineMs), fmt(row.speedup, 2),
      fmtMs(row.meanMs), fmtMs(row.baselineMeanMs), fmtMs(row.engineMs),
      row.boundaryPct === null ? '—' : `${fmt(row.boundaryPct, 0)} %`]);
  }
  table(`1 MB of English prose (ms, MB/s; × floor = time ÷ Buffer.from's ${fmtMs(floorMs)} ms; ` +
    `medians of ${rounds} interleaved rounds; mean = of ${batch} calls in a row, collections included; ` +
    `engine ms = the engine alone in this process, in the same rounds; load average ${os.loadavg()[0].toFixed(1)})`,
  ['operation', 'encoding', 'ms', 'MB/s', '× floor', 'baseline ms', 'speed-up', 'mean ms', 'baseline mean ms', 'engine ms',
    'boundary adds'], rows);

  const small = [
    ["encodeOrdinary('hello world')", (bpe) => bpe.encodeOrdinary('hello world')],
    ['decode([15339, 1917])', (bpe) => bpe.decode([15339, 1917])],
    ["splitByTokenOrdinaryIter('hello world')", (bpe) => bpe.splitByTokenOrdinaryIter('hello world')],
    ["splitByTokenOrdinary('hello world')", (bpe) => bpe.splitByTokenOrdinary('hello world')],
  ];
  const calls = quick ? 2000 : 20000;
  const smallRows = [];
  for (const [call, run] of small) {
    const ms = interleaved(encoders.map((bpe) => () => { for (let i = 0; i < calls; i++) run(bpe); }), rounds, opts);
    const row = { call, ns: 1e6 * ms[0] / calls, baselineNs: ms[1] ? 1e6 * ms[1] / calls : null };
    out.small.push(row);
  }
  // A build that defers finalisers to the event loop pays for them outside a
  // synchronous timing; this one lets the loop turn inside it.
  const turnCalls = quick ? 2000 : 10000;
  const turns = [];
  for (let r = 0; r < rounds; r++) {
    for (const [i, bpe] of encoders.entries()) {
      const t0 = process.hrtime.bigint();
      for (let k = 0; k < turnCalls; k++) bpe.splitByTokenOrdinaryIter('hello world');
      await new Promise((resolve) => setImmediate(resolve));
      (turns[i] ??= []).push(Number(process.hrtime.bigint() - t0) / turnCalls);
    }
  }
  const [turnNs, turnBaselineNs] = turns.map((t) => t.sort((a, b) => a - b)[t.length >> 1]);
  out.small.push({ call: "splitByTokenOrdinaryIter('hello world'), finalisers run by a turn of the loop", ns: turnNs,
    baselineNs: turnBaselineNs ?? null });
  const per = (call, key) => out.small.find((s) => s.call.startsWith(call))[key];
  out.iteratorOverEncode = per('splitByTokenOrdinaryIter', 'ns') / per('encodeOrdinary', 'ns');
  out.baselineIteratorOverEncode = list.length > 1 ? per('splitByTokenOrdinaryIter', 'baselineNs') / per('encodeOrdinary', 'baselineNs') : null;
  for (const s of out.small) {
    smallRows.push([s.call, fmt(s.ns, 0), fmt(s.baselineNs, 0), s.baselineNs ? fmt(s.baselineNs / s.ns, 2) : '—']);
  }
  table(`Small calls (ns per call, ${calls} calls per timing); making an iterator costs ${fmt(out.iteratorOverEncode, 1)} × ` +
    `an encodeOrdinary of the same text${out.baselineIteratorOverEncode ? ` (baseline ${fmt(out.baselineIteratorOverEncode, 1)} ×)` : ''}`,
  ['call', 'ns', 'baseline ns', 'speed-up'], smallRows);

  out.arrays = {};
  const wayRows = [];
  for (const n of [1000, 250000]) {
    out.arrays[n] = arrayWays(n, opts);
    for (const [way, ns] of Object.entries(out.arrays[n])) wayRows.push([String(n), way, fmt(ns, 2)]);
  }
  table('Plain JavaScript ways to make an Array of n numbers from a Uint32Array (ns per element; the module uses the first)',
    ['n', 'way', 'ns/element'], wayRows);

  const count = quick ? 100000 : 1000000;
  out.syncLoops = [];
  const loopRows = [];
  for (const kind of ['iterator', 'encoder']) {
    for (const b of list) {
      const r = { kind, build: b.name, count, ...syncLoop(b.file, kind, count) };
      out.syncLoops.push(r);
      loopRows.push([kind, b.name, String(count), r.error ? `error: ${r.error}` : fmt(r.grownBytes / 2 ** 20, 1),
        r.error ? '' : fmt(r.ms / 1e3, 1)]);
    }
  }
  table('Synchronous loops without a turn of the event loop, gc() every 10,000 (iterator: made over \'a b\' and exhausted; ' +
    'encoder: cl100KBase() dropped): RSS growth in MiB',
  ['loop', 'build', 'iterations', 'RSS grown MiB', 's'], loopRows);
  results.crossing = out;
}

const fmtMsShort = (ms) => (ms >= 100 ? ms.toFixed(0) : ms.toFixed(2));

function crossingTargets(results, add, fmt) {
  const c = results.crossing;
  if (!c || c.error) return;
  const op = (name) => c.large.find((r) => r.op === name);
  add('decode of 1 MB <= 2.5 × the Buffer.from floor', `${fmt(op('decode').timesFloor, 2)} ×`, op('decode').timesFloor <= 2.5, '');
  for (const r of c.large.filter((x) => x.op === 'encodeOrdinary')) {
    add(`encodeOrdinary of 1 MB <= 8 × the Buffer.from floor (${r.encoding})`, `${fmt(r.timesFloor, 2)} ×`, r.timesFloor <= 8,
      r.boundaryPct === null ? '' : `boundary adds ${fmt(r.boundaryPct, 0)} % to the engine's ${fmtMsShort(r.engineMs)} ms`);
  }
  add('making an iterator <= 3 × encodeOrdinary of the same short text', `${fmt(c.iteratorOverEncode, 1)} ×`,
    c.iteratorOverEncode <= 3, c.baselineIteratorOverEncode ? `baseline ${fmt(c.baselineIteratorOverEncode, 1)} ×` : '');
  for (const [kind, limit] of [['iterator', 64], ['encoder', 32]]) {
    const r = c.syncLoops.find((x) => x.kind === kind && x.build === 'this build');
    if (r && !r.error) {
      add(`${r.count} ${kind}s in a synchronous loop grow RSS < ${limit} MiB`, `${fmt(r.grownBytes / 2 ** 20, 1)} MiB`,
        r.count >= 1e6 && r.grownBytes < limit * 2 ** 20, r.count < 1e6 ? 'too few iterations for the target' : '');
    }
  }
  if (!c.builds.includes('baseline')) return;
  add('decode of 1 MB >= 5 × the baseline\'s speed', `${fmt(op('decode').speedup, 2)} ×`, op('decode').speedup >= 5, '');
  add('splitByTokenOrdinary of 1 MB >= 2 × the baseline\'s speed', `${fmt(op('splitByTokenOrdinary').speedup, 2)} ×`,
    op('splitByTokenOrdinary').speedup >= 2, '');
  for (const s of c.small.filter((x) => /^(encodeOrdinary|decode)/.test(x.call))) {
    add(`${s.call} no slower than the baseline`, `${fmt(s.ns, 0)} ns`, s.ns <= s.baselineNs * 1.05,
      `baseline ${fmt(s.baselineNs, 0)} ns (5 % allowed for noise)`);
  }
}

module.exports = { runCrossing, crossingTargets };
