// The `encoding` section of `npm run bench`: brasswick/encoding against the
// engine and against itself. Every ratio is taken side by side in this run:
//
// - count and encode (to a Uint32Array) on 1 MB texts, in rounds that take
//   turns with the engine's own encode_ordinary on one pinned core;
// - countBatch over 10,000 documents of 1-20 KB at 1, 2, 4, 8 threads and the
//   available parallelism, in interleaved rounds, with the process's CPU time
//   per MB beside the wall clock, and a loop of single-threaded count;
// - the event loop's delay while encodeAsync encodes 100 MB;
// - isWithin(10 MB, 100) against count of the same text;
// - what loading the entry costs, in fresh processes.
'use strict';
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { root, linePrefix, nowMs, xorshift } = require('./common');

const MB = 1e6;
const TEXTS = ['prose', 'code', 'nonlatin'];
const ENCODINGS = ['cl100k_base', 'o200k_base', 'r50k_base'];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function timed(fn) {
  const t0 = nowMs();
  fn();
  return nowMs() - t0;
}

// A deterministic sequence in [0, 1), so that every run cuts the same documents.
function random(seed) {
  const next = xorshift(seed);
  return () => next() / 2 ** 32;
}

// `count` documents of `min`-`max` bytes cut from the texts at character
// boundaries, the kinds of text in turn.
function documents(texts, count, min, max) {
  const next = random(0x2545f491);
  const sources = TEXTS.map((name) => Buffer.from(texts[name], 'utf8'));
  const docs = [];
  for (let i = 0; i < count; i++) {
    const source = sources[i % sources.length];
    const length = Math.floor(min + next() * (max - min + 1));
    let start = Math.floor(next() * Math.max(1, source.length - length));
    let end = Math.min(source.length, start + length);
    while (start < end && (source[start] & 0xc0) === 0x80) start++;
    while (end > start && end < source.length && (source[end] & 0xc0) === 0x80) end--;
    docs.push(source.subarray(start, end).toString('utf8'));
  }
  return docs;
}

function repeatTo(text, bytes) {
  let s = text;
  while (Buffer.byteLength(s) < bytes) s += '\n' + s;
  return linePrefix(s, bytes);
}

// The CPUs this process may run on, from /proc/self/status (Linux); null
// where that is not known.
function allowedCpus() {
  try {
    const line = require('node:fs').readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(.+)$/m);
    if (!line) return null;
    return line[1].split(',').flatMap((part) => {
      const [a, b = a] = part.split('-').map(Number);
      return Array.from({ length: b - a + 1 }, (_, i) => a + i);
    });
  } catch {
    return null;
  }
}

// count and encode against the engine's own encode_ordinary, in a child
// process pinned to one core (`taskset -c <core>`). The engine is called in
// that process too (build/brasswick_engine_probe.node, the clock around the
// engine call alone), the three taking turns call by call in an order that
// rotates, on the same 1 MB text, so that a slow spell of the machine falls on
// every side alike; the ratio is of the fastest calls of each, medians beside.
// The bench binary (Google Benchmark, repetitions of one call, started from
// the pinned child so on the same core) is shown beside it; in its small
// process each call's rank list lands on fresh pages (about 1,300 page
// faults a call of 450,000 ranks), which the engine in this process is spared.
function countAndEncode(ctx, out) {
  const rounds = ctx.QUICK ? 5 : 31;
  const cpus = allowedCpus();
  const core = ctx.core ?? process.env.BRASSWICK_BENCH_CORE ?? (cpus ? String(cpus[cpus.length - 1]) : null);
  const haveTaskset = core !== null && spawnSync('taskset', ['-c', core, 'true']).status === 0;
  const probe = path.join(root, 'build', 'brasswick_engine_probe.node');
  const params = JSON.stringify({
    rounds, binaryCalls: ctx.QUICK ? 3 : 9, probe: require('node:fs').existsSync(probe) ? probe : null,
    engine: ctx.haveEngine ? ctx.engineBin : null, corpus: ctx.corpusDir,
  });
  const command = [process.execPath, __filename, '--throughput', params];
  const r = haveTaskset ? spawnSync('taskset', ['-c', core, ...command], { encoding: 'utf8', timeout: 900000 })
    : spawnSync(command[0], command.slice(1), { encoding: 'utf8', timeout: 900000 });
  if (r.status !== 0) throw new Error(`throughput child failed (${r.error ? r.error.message : `status ${r.status}`}): ${r.stderr}`);
  const result = JSON.parse(r.stdout);
  out.push(...result.rows);
  const pinned = haveTaskset ? `pinned to core ${core} (taskset)` : 'not pinned (no taskset)';
  const rows = result.rows.map((row) => [row.text, row.encoding, ctx.fmtMs(row.binary.medianMs), ctx.fmtMs(row.engine.medianMs),
    ctx.fmtMs(row.count.medianMs), `${ctx.fmt(row.countOverEngine, 2)} (${ctx.fmt(row.countOverEngineFastest, 2)})`,
    ctx.fmtMs(row.encode.medianMs), `${ctx.fmt(row.encodeOverEngine, 2)} (${ctx.fmt(row.encodeOverEngineFastest, 2)})`]);
  ctx.table('brasswick/encoding on 1 MB: count and encode (Uint32Array) against the engine\'s encode_ordinary in the '
    + `same process (medians of ms; throughput ratio: the median round, the fastest calls' in brackets); targets: `
    + `count >= 0.9, encode >= 0.85; ${pinned}, ${rounds} rounds taking turns call by call; load `
    + `${result.loadBefore.map((x) => x.toFixed(1)).join(' ')} before, ${result.loadAfter.map((x) => x.toFixed(1)).join(' ')} after`,
  ['text', 'encoding', 'bench binary ms', 'engine ms', 'count ms', 'count ÷ engine', 'encode ms', 'encode ÷ engine'],
  rows);
}

// The child of countAndEncode: every row's rounds, as JSON on stdout.
function throughputRounds({ rounds, binaryCalls, probe, engine, corpus }) {
  const fs = require('node:fs');
  const { Encoding } = require(path.join(root, 'lib', 'encoding'));
  const engineProbe = probe ? require(probe) : null;
  const out = path.join(os.tmpdir(), `brasswick-engine-${process.pid}.json`);
  const binaryCallsOf = (name) => {
    const r = spawnSync(engine, [`--benchmark_filter=^${name}$`, '--benchmark_min_time=0.000001',
      '--benchmark_min_warmup_time=0.05', `--benchmark_repetitions=${binaryCalls}`, `--benchmark_out=${out}`,
      '--benchmark_out_format=json'], { env: { ...process.env, BRASSWICK_BENCH_CORPUS: corpus }, stdio: ['ignore', 'ignore', 'pipe'],
      encoding: 'utf8', timeout: 120000 });
    const raw = fs.existsSync(out) ? JSON.parse(fs.readFileSync(out, 'utf8')) : null;
    fs.rmSync(out, { force: true });
    const calls = raw ? raw.benchmarks.filter((b) => b.run_type === 'iteration' && !b.error_occurred) : [];
    if (calls.length === 0) throw new Error(`brasswick_bench ${name} failed (status ${r.status}): ${r.stderr}`);
    return calls;
  };
  const summary = (times) => (times.length ? { minMs: Math.min(...times), medianMs: median(times), calls: times.length }
    : { minMs: null, medianMs: null, calls: 0 });
  const loadBefore = os.loadavg();
  const rows = [];
  for (const name of TEXTS) {
    // The engine cuts its texts at the same line feed (boundary_prefix).
    const text = linePrefix(fs.readFileSync(path.join(corpus, `${name}.txt`), 'utf8'), MB);
    const bytes = Buffer.from(text, 'utf8');
    for (const encoding of ENCODINGS) {
      const enc = Encoding.get(encoding);
      const engineName = `encode_ordinary_1mb/${encoding}/${name}`;
      const tokens = enc.count(text);
      if (enc.encode(text).length !== tokens) throw new Error(`${engineName}: encode and count differ`);
      // The same text byte for byte gives the same number of tokens.
      const same = (what, n) => {
        if (n !== tokens) throw new Error(`${engineName}: ${what} made ${n} tokens, count ${tokens}`);
      };
      // One list per side, in round order (the first, warming call not kept).
      const t = { engine: [], count: [], encode: [], binary: [] };
      const sides = [
        () => t.count.push(timed(() => enc.count(text))),
        () => t.encode.push(timed(() => enc.encode(text))),
      ];
      if (engineProbe) {
        sides.push(() => {
          const [ms, n] = engineProbe.encodeOrdinary(encoding, bytes);
          same('the engine', n);
          t.engine.push(ms);
        });
      }
      for (const side of sides) side();
      for (const list of Object.values(t)) list.length = 0;
      for (let r = 0; r < rounds; r++) {
        for (let i = 0; i < sides.length; i++) sides[(r + i) % sides.length]();
      }
      if (engine) {
        for (const call of binaryCallsOf(engineName)) {
          same('the bench binary', call.tokens);
          t.binary.push(call.real_time * { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[call.time_unit]);
        }
      }
      const row = { text: name, encoding, bytes: bytes.length, tokens, count: summary(t.count), encode: summary(t.encode),
        engine: summary(t.engine), binary: summary(t.binary), times: t };
      // Throughput over the engine's: within each round (calls back to back),
      // then the median round; the ratio of the fastest calls beside it.
      const paired = (ours) => (t.engine.length ? median(t.engine.map((e, i) => e / ours[i])) : null);
      const ratio = (a, b) => (a && b ? a / b : null);
      row.countOverEngine = paired(t.count);
      row.encodeOverEngine = paired(t.encode);
      row.countOverEngineFastest = ratio(row.engine.minMs, row.count.minMs);
      row.encodeOverEngineFastest = ratio(row.engine.minMs, row.encode.minMs);
      rows.push(row);
    }
  }
  return { rows, loadBefore, loadAfter: os.loadavg(), cpus: allowedCpus() };
}

function batches(ctx, Encoding, texts, out) {
  const enc = Encoding.get('o200k_base');
  const docs = documents(texts, ctx.QUICK ? 1000 : 10000, 1000, 20000);
  const bytes = docs.reduce((sum, d) => sum + Buffer.byteLength(d), 0);
  const parallelism = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const counts = [...new Set([1, 2, 4, 8, parallelism])].sort((a, b) => a - b);
  const rounds = ctx.QUICK ? 1 : 3;
  const runs = { loop: [] };
  for (const n of counts) runs[n] = [];
  const expected = enc.countBatch(docs, { threads: 1 });
  const measureOnce = (key, fn) => {
    const cpu0 = process.cpuUsage();
    const wall = timed(fn);
    const cpu = process.cpuUsage(cpu0);
    runs[key].push({ wall, cpu: (cpu.user + cpu.system) / 1000 });
  };
  const loadBefore = os.loadavg();
  for (let r = 0; r < rounds; r++) {
    measureOnce('loop', () => {
      for (let i = 0; i < docs.length; i++) if (enc.count(docs[i]) !== expected[i]) throw new Error('count differs');
    });
    for (const n of counts) {
      measureOnce(n, () => {
        const got = enc.countBatch(docs, { threads: n });
        if (got.length !== docs.length || got[docs.length - 1] !== expected[docs.length - 1]) throw new Error('countBatch differs');
      });
    }
  }
  const loadAfter = os.loadavg();
  const summary = (key) => ({ wallMs: median(runs[key].map((x) => x.wall)), cpuMs: median(runs[key].map((x) => x.cpu)) });
  const one = summary(1);
  const loop = summary('loop');
  const rows = [['count loop', ctx.fmtMs(loop.wallMs), ctx.fmt(bytes / MB / (loop.wallMs / 1000)), '—', '—',
    ctx.fmt(loop.cpuMs / (bytes / MB), 2), ctx.fmt((loop.cpuMs / bytes) / (one.cpuMs / bytes), 2), '—']];
  out.batch = { documents: docs.length, bytes, rounds, loadBefore, loadAfter, loop, threads: {} };
  for (const n of counts) {
    const s = summary(n);
    const speedup = one.wallMs / s.wallMs;
    const row = { ...s, speedup, target: 0.7 * n, cpuPerMbRatio: s.cpuMs / one.cpuMs, overCountLoop: loop.wallMs / s.wallMs };
    out.batch.threads[n] = row;
    rows.push([`countBatch, ${n} thread${n > 1 ? 's' : ''}`, ctx.fmtMs(s.wallMs), ctx.fmt(bytes / MB / (s.wallMs / 1000)),
      ctx.fmt(speedup, 2), ctx.fmt(0.7 * n, 1), ctx.fmt(s.cpuMs / (bytes / MB), 2), ctx.fmt(row.cpuPerMbRatio, 2),
      ctx.fmt(row.overCountLoop, 2)]);
  }
  ctx.table(`countBatch over ${docs.length} documents of 1-20 KB (${ctx.fmt(bytes / MB)} MB, o200k_base), `
    + `medians of ${rounds} interleaved rounds; load ${loadBefore.map((x) => x.toFixed(1)).join(' ')} before, `
    + `${loadAfter.map((x) => x.toFixed(1)).join(' ')} after (targets: speed-up >= 0.7 N, CPU/MB within 1.2x, `
    + '>= 10x the count loop at the available parallelism when quiet)',
  ['run', 'wall ms', 'MB/s', 'speed-up vs 1', '0.7 N', 'CPU ms/MB', 'CPU/MB vs 1 thread', '× count loop'], rows);
}

// The delay histogram of `ms` of an idle event loop, or of one that waits
// for `work`.
async function loopDelay(work, ms) {
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  histogram.enable();
  const t0 = nowMs();
  const result = work ? await work() : await new Promise((resolve) => setTimeout(resolve, ms));
  const elapsed = nowMs() - t0;
  histogram.disable();
  const toMs = (x) => x / 1e6;
  return {
    result, ms: elapsed, samples: histogram.count, p50Ms: toMs(histogram.percentile(50)),
    p99Ms: toMs(histogram.percentile(99)), maxMs: toMs(histogram.max),
  };
}

async function eventLoopDelay(ctx, Encoding, texts, out) {
  const enc = Encoding.get('o200k_base');
  const bytes = ctx.QUICK ? 10 * MB : 100 * MB;
  const text = repeatTo(texts.prose, bytes);
  const loadBefore = os.loadavg();
  const busy = await loopDelay(() => enc.encodeAsync(text));
  // The same time with nothing to wait for: what the machine's load alone does
  // to a timer's wake-ups.
  const idle = await loopDelay(null, busy.ms);
  const tokens = busy.result.length;
  delete busy.result;
  delete idle.result;
  out.eventLoop = { bytes, tokens, busy, idle, loadBefore, loadAfter: os.loadavg() };
  const row = (name, x) => [name, ctx.fmtMs(x.ms), String(x.samples), ctx.fmt(x.p50Ms, 2), ctx.fmt(x.p99Ms, 2),
    ctx.fmt(x.maxMs, 1)];
  ctx.table(`Event loop while encodeAsync encodes ${ctx.fmt(bytes / MB, 0)} MB (${tokens} tokens), and idle as long `
    + `(monitorEventLoopDelay, resolution 1 ms; target p99 <= 5 ms); load ${loadBefore.map((x) => x.toFixed(1)).join(' ')}`,
  ['loop', 'ms', 'samples', 'p50 ms', 'p99 ms', 'max ms'], [row('encodeAsync', busy), row('idle', idle)]);
}

function isWithin(ctx, Encoding, texts, out) {
  const enc = Encoding.get('o200k_base');
  const text = repeatTo(texts.prose, 10 * MB);
  const bytes = Buffer.from(text);
  const rounds = ctx.QUICK ? 3 : 9;
  const t = { count: [], within: [], countBytes: [], withinBytes: [] };
  for (let r = 0; r < rounds; r++) {
    t.count.push(timed(() => enc.count(text)));
    t.within.push(timed(() => enc.isWithin(text, 100)));
    t.countBytes.push(timed(() => enc.count(bytes)));
    t.withinBytes.push(timed(() => enc.isWithin(bytes, 100)));
  }
  const m = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, median(v)]));
  out.isWithin = { bytes: bytes.length, ...m, percent: 100 * m.within / m.count, percentBytes: 100 * m.withinBytes / m.countBytes };
  ctx.table('isWithin(10 MB, 100) against count of the same text (target <= 1 %)',
    ['input', 'count ms', 'isWithin ms', 'isWithin ÷ count'],
    [['string', ctx.fmtMs(m.count), ctx.fmtMs(m.within), `${ctx.fmt(out.isWithin.percent, 3)} %`],
      ['Buffer', ctx.fmtMs(m.countBytes), ctx.fmtMs(m.withinBytes), `${ctx.fmt(out.isWithin.percentBytes, 3)} %`]]);
}

// Fresh processes: the main entry alone, then the application entry on top
// (whose own cost is the second load of the addon and its JavaScript).
// Fresh processes: the main entry alone, then the second load of the addon
// for the application face (lib/encoding/native.js), then the rest of the
// application entry's JavaScript.
function loading(ctx, out) {
  const script = `
    const t0 = performance.now();
    require(${JSON.stringify(root)});
    const t1 = performance.now();
    require(${JSON.stringify(path.join(root, 'lib', 'encoding', 'native.js'))});
    const t2 = performance.now();
    require(${JSON.stringify(path.join(root, 'lib', 'encoding'))});
    const t3 = performance.now();
    console.log(JSON.stringify({ main: t1 - t0, face: t2 - t1, rest: t3 - t2 }));`;
  const runs = { main: [], face: [], rest: [] };
  for (let i = 0; i < (ctx.QUICK ? 3 : 11); i++) {
    const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(r.stderr);
    const x = JSON.parse(r.stdout);
    for (const key of Object.keys(runs)) runs[key].push(x[key]);
  }
  out.loading = { mainMs: median(runs.main), faceMs: median(runs.face), restMs: median(runs.rest) };
  ctx.table('Loading, fresh processes (medians of ms): require(\'brasswick\'), then the second load of the addon '
    + 'for the application face, then the rest of brasswick/encoding',
  ['main entry', 'second load (face)', 'rest of the entry'],
  [[ctx.fmtMs(out.loading.mainMs), ctx.fmtMs(out.loading.faceMs), ctx.fmtMs(out.loading.restMs)]]);
}

async function runEncodingBench(ctx, texts) {
  const { Encoding } = require(path.join(root, 'lib', 'encoding'));
  const out = { throughput: [] };
  countAndEncode(ctx, out.throughput);
  batches(ctx, Encoding, texts, out);
  await eventLoopDelay(ctx, Encoding, texts, out);
  isWithin(ctx, Encoding, texts, out);
  loading(ctx, out);
  return out;
}

module.exports = { runEncodingBench };

if (require.main === module && process.argv[2] === '--throughput') {
  process.stdout.write(JSON.stringify(throughputRounds(JSON.parse(process.argv[3]))));
}
