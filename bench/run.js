#!/usr/bin/env node
// `npm run bench`: every performance figure of brasswick, measured side by side
// in one run and quoted as ratios (these machines are noisy, so only figures
// taken together compare). Prints Markdown tables and writes the same figures
// to bench/results.json.
//
//   node bench/run.js [--quick] [--only=section,...] [--baseline=<checkout>] [--core=K]
//
// Sections: engine, throughput, boundary, scaling, construction, memory,
// percall, threads, encoding (brasswick/encoding: bench/encoding.js), startup, chat
// (bench/chat.js), budget (bench/budget.js), crossing (bench/crossing.js). --quick shortens every
// timing (for trying the harness). --baseline names another built checkout whose figures (startup:
// fresh processes; crossing: loaded beside this one) are measured interleaved with this one's. --core
// names the core for the encoding section's count/encode rounds (default BRASSWICK_BENCH_CORE, else
// the last core this process may use): they and the engine binary they start run pinned to it.
// Needs the addon (npm install) and, for the engine figures, build/brasswick_bench
// (Debian: libbenchmark-dev). The texts are built into bench/corpus/ on first use.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { root, buildDir, addonPath, loadAddon, ENCODERS, measure, nowMs, linePrefix } = require('./common');
const { loadCorpus, DEFAULT_DIR: CORPUS_DIR } = require('./corpus');
const { runStartup, startupTargets } = require('./startup');
const { runCrossing, crossingTargets } = require('./crossing');
const { runBudget } = require('./budget');
const { runCli } = require('./cli');

const MB = 1e6; // figures are in MB of UTF-8 (10^6 bytes) per second
const ENCODINGS = Object.keys(ENCODERS);
const TEXTS = ['prose', 'code', 'nonlatin'];
const SECTIONS = ['engine', 'merge', 'throughput', 'boundary', 'scaling', 'construction', 'memory', 'percall', 'threads',
  'encoding', 'startup', 'chat', 'budget', 'crossing', 'cli'];

const argv = process.argv.slice(2);
const QUICK = argv.includes('--quick');
const onlyArg = argv.find((a) => a.startsWith('--only='));
const ONLY = onlyArg ? new Set(onlyArg.slice(7).split(',')) : null;
const BASELINE = (argv.find((a) => a.startsWith('--baseline=')) || '').slice(11) || null;
// The core the encoding section pins its engine-against-entry rounds to.
const CORE = (argv.find((a) => a.startsWith('--core=')) || '').slice(7) || null;
const wanted = (s) => !ONLY || ONLY.has(s);
for (const s of ONLY || []) {
  if (!SECTIONS.includes(s)) {
    console.error(`bench: unknown section ${s}; sections: ${SECTIONS.join(', ')}`);
    process.exit(2);
  }
}
const T = QUICK ? { minMs: 30, minReps: 1 } : { minMs: 300, minReps: 3 };
const SCALING_BUDGET_MS = QUICK ? 1500 : 8000; // longest single step that is still run
const SCALING_ROW_TIMEOUT_MS = QUICK ? 15000 : 60000;

// --- printing ---------------------------------------------------------------------
function fmt(x, digits = 1) {
  if (x === null || x === undefined || Number.isNaN(x)) return '—';
  if (typeof x === 'string') return x;
  if (Math.abs(x) >= 1000) return x.toFixed(0);
  if (Math.abs(x) >= 100) return x.toFixed(Math.min(digits, 1));
  return x.toFixed(digits);
}
const fmtMs = (ms) => (ms === null || ms === undefined ? '—' : ms >= 100 ? ms.toFixed(0) : ms >= 1 ? ms.toFixed(2) : ms.toPrecision(3));
const fmtBytes = (b) => (b >= 1e6 ? `${(b / 1e6).toFixed(b % 1e6 ? 1 : 0)} MB` : `${(b / 1e3).toFixed(0)} KB`);
const fmtMiB = (b) => `${(b / 1024 ** 2).toFixed(1)} MiB`;

function table(title, headers, rows) {
  const cells = [headers, ...rows].map((r) => r.map((c) => String(c)));
  const width = headers.map((_, i) => Math.max(3, ...cells.map((r) => (r[i] || '').length)));
  const line = (r) => '| ' + r.map((c, i) => c.padEnd(width[i])).join(' | ') + ' |';
  const out = [`\n### ${title}\n`, line(cells[0]), '|' + width.map((w) => '-'.repeat(w + 2)).join('|') + '|'];
  for (const r of cells.slice(1)) out.push(line(r));
  console.log(out.join('\n'));
}

function note(text) {
  console.log(`\n${text}`);
}

// --- the engine alone (Google Benchmark) ----------------------------------------
const ENGINE_BIN = path.join(buildDir, 'brasswick_bench');

// Runs build/brasswick_bench on the benchmarks that `filter` (a regular
// expression) selects and returns them by name; a benchmark run on several
// threads is keyed "name#threads". With repetitions, the medians.
function engineRun(filter, { minTime = QUICK ? 0.02 : 0.3, repetitions = 1, interleave = false } = {}) {
  const out = path.join(os.tmpdir(), `brasswick-engine-${process.pid}.json`);
  const args = [`--benchmark_out=${out}`, '--benchmark_out_format=json', `--benchmark_min_time=${minTime}`,
    `--benchmark_filter=${filter}`];
  if (repetitions > 1) args.push(`--benchmark_repetitions=${repetitions}`, '--benchmark_report_aggregates_only=true');
  if (interleave) args.push('--benchmark_enable_random_interleaving=true');
  const r = spawnSync(ENGINE_BIN, args, {
    env: { ...process.env, BRASSWICK_BENCH_CORPUS: CORPUS_DIR }, stdio: ['ignore', 'ignore', 'pipe'],
    timeout: 240000, encoding: 'utf8',
  });
  const raw = fs.existsSync(out) ? JSON.parse(fs.readFileSync(out, 'utf8')) : null;
  fs.rmSync(out, { force: true });
  if (!raw) throw new Error(`brasswick_bench failed (${r.error ? r.error.message : `status ${r.status}`}): ${r.stderr}`);
  const byName = {};
  for (const b of raw.benchmarks) {
    if (b.run_type === 'aggregate' && b.aggregate_name !== 'median') continue;
    const base = (b.run_name || b.name).replace(/\/(real_time|threads:\d+|min_time:[\d.]+|repeats:\d+)/g, '')
      .replace(/_(median|mean|stddev|cv)$/, '');
    const key = /threads:/.test(b.name) ? `${base}#${b.threads}` : base;
    byName[key] = {
      threads: b.threads, iterations: b.iterations, realMs: toMs(b.real_time, b.time_unit),
      cpuMs: toMs(b.cpu_time, b.time_unit), mbps: b.bytes_per_second ? b.bytes_per_second / MB : null,
      tokens: b.tokens ?? null, error: b.error_occurred ? b.error_message : undefined,
    };
  }
  return { context: raw.context, benchmarks: byName };
}

function runEngine(results) {
  if (!fs.existsSync(ENGINE_BIN)) {
    results.engine = { error: `${ENGINE_BIN} not built (install libbenchmark-dev and run npm install)` };
    note(`engine: ${results.engine.error}; engine figures are missing`);
    return;
  }
  const t0 = nowMs();
  // Threads and scaling are run beside their addon counterparts.
  const run = engineRun('-^(encode_ordinary_threads|scaling|merge_tiers)/');
  results.engine = { context: run.context, seconds: (nowMs() - t0) / 1000, benchmarks: run.benchmarks };
  for (const [n, b] of Object.entries(run.benchmarks).filter(([, x]) => x.error)) note(`engine: ${n} failed: ${b.error}`);
  const rows = Object.entries(run.benchmarks).filter(([n]) => /^(construct|build_tables|parse_rank_file)\//.test(n))
    .map(([n, b]) => [n, fmtMs(b.realMs), b.mbps ? fmt(b.mbps) : '']);
  table('Engine construction (ms): a further encoder (construct), the first one (build_tables), its rank-file parse',
    ['benchmark', 'ms', 'MB/s'], rows);
}

// What each tier of the merge buys: the engine's encode_ordinary with every
// tier on, and the time with one switched off over the time with all on
// (above 1: the tier pays), the variants interleaved at random.
function runMerge(results) {
  if (!fs.existsSync(ENGINE_BIN)) return;
  const run = engineRun('^merge_tiers/', { minTime: QUICK ? 0.02 : 0.2, repetitions: QUICK ? 1 : 5, interleave: true });
  const TIERS = ['no_scan', 'no_blocks', 'no_backtrack', 'no_fetch_ahead', 'no_memo'];
  const inputs = new Set(Object.keys(run.benchmarks).map((n) => n.split('/').slice(2).join('/')));
  const rows = [];
  results.merge = { rows: [] };
  for (const input of inputs) {
    const all = run.benchmarks[`merge_tiers/all/${input}`];
    if (!all) continue;
    const gains = TIERS.map((tier) => {
      const off = run.benchmarks[`merge_tiers/${tier}/${input}`];
      return off ? off.cpuMs / all.cpuMs : null;
    });
    results.merge.rows.push({ input, mbps: all.mbps, gains: Object.fromEntries(TIERS.map((t, i) => [t, gains[i]])) });
    rows.push([input, fmt(all.mbps), ...gains.map((g) => (g === null ? '' : `${fmt(g, 2)}x`))]);
  }
  table('Merge tiers (engine encode_ordinary, 1 MB): MB/s with all on, and the time with one off over the time with all on',
    ['input', 'MB/s', 'scan tier', 'block tier', 'backtracking', 'fetch ahead', 'memo'], rows);
}

function toMs(t, unit) {
  return t * ({ ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[unit] ?? 1);
}

const engineBench = (results, name) => results.engine?.benchmarks?.[name] ?? null;

// --- throughput through the addon ---------------------------------------------------
const OPS = [
  { js: 'encodeOrdinary', native: 'encode_ordinary', run: (bpe, text) => bpe.encodeOrdinary(text) },
  { js: 'encodeWithSpecialTokens', native: 'encode_with_special_tokens', run: (bpe, text) => bpe.encodeWithSpecialTokens(text) },
  { js: 'decode', native: 'decode', prepare: (bpe, text) => bpe.encodeOrdinary(text), run: (bpe, _text, ranks) => bpe.decode(ranks) },
  { js: 'splitByTokenOrdinary', native: 'split_by_token_ordinary', run: (bpe, text) => bpe.splitByTokenOrdinary(text) },
];

function runThroughput(results, addon, texts) {
  const rows = [];
  results.throughput = { floor: {}, rows: [] };
  for (const name of TEXTS) {
    const text = texts[name];
    const bytes = Buffer.byteLength(text);
    const floor = measure(() => Buffer.from(text, 'utf8'), { ...T, minReps: 10 });
    const floorMbps = bytes / MB / (floor.medianMs / 1e3);
    const memcpy = engineBench(results, `floor_memcpy/${name}`);
    results.throughput.floor[name] = { bytes, ms: floor.medianMs, mbps: floorMbps, engineMemcpyMbps: memcpy?.mbps ?? null };
    rows.push([name, '', 'Buffer.from (floor)', fmt(floorMbps), '1.0', memcpy ? `${fmt(memcpy.mbps)} (memcpy)` : '—', '']);
    for (const encoding of ENCODINGS) {
      const bpe = addon[ENCODERS[encoding]]();
      for (const op of OPS) {
        let row;
        try {
          const input = op.prepare ? op.prepare(bpe, text) : null;
          let tokens = null;
          const m = measure(() => {
            const r = op.run(bpe, text, input);
            tokens = Array.isArray(r) ? r.length : input ? input.length : null;
          }, T);
          const mbps = bytes / MB / (m.medianMs / 1e3);
          const eng = engineBench(results, `${op.native}/${encoding}/${name}`);
          row = { text: name, encoding, op: op.js, bytes, tokens, ms: m.medianMs, reps: m.reps, mbps,
            timesFloor: m.medianMs / floor.medianMs, engineMbps: eng?.mbps ?? null,
            nodeOverEngine: eng?.realMs ? m.medianMs / eng.realMs : null };
        } catch (e) {
          row = { text: name, encoding, op: op.js, error: String(e.message) };
        }
        results.throughput.rows.push(row);
        rows.push([name, encoding, op.js, row.error ? `error: ${row.error}` : fmt(row.mbps), fmt(row.timesFloor),
          fmt(row.engineMbps), fmt(row.nodeOverEngine, 2)]);
      }
    }
  }
  table('Throughput (MB of UTF-8 per second; × floor = time ÷ time of Buffer.from on the same text)',
    ['text', 'encoding', 'operation', 'MB/s', '× floor', 'engine MB/s', 'node ÷ engine'], rows);
}

// --- the Node boundary on a 1 MB text ------------------------------------------------
// The addon's encodeOrdinary minus the engine's encode_ordinary on the same
// bytes is what the boundary costs. It splits into extracting the string
// (timed through getContextSize, which converts its argument to UTF-8 and
// looks at a few leading bytes) and creating the result array (the rest).
function runBoundary(results, addon, texts) {
  const rows = [];
  results.boundary = [];
  for (const name of TEXTS) {
    const text = linePrefix(texts[name], 1e6);
    const bytes = Buffer.byteLength(text);
    const floor = measure(() => Buffer.from(text, 'utf8'), { ...T, minReps: 10 });
    const extraction = measure(() => addon.getContextSize(text), { ...T, minReps: 10 });
    for (const encoding of ENCODINGS) {
      const bpe = addon[ENCODERS[encoding]]();
      const tokens = bpe.encodeOrdinary(text).length;
      // The engine just before and just after, so that the two sides see the
      // same load on a busy machine.
      const engineName = `encode_ordinary_1mb/${encoding}/${name}`;
      const sandwich = fs.existsSync(ENGINE_BIN) ? () => engineRun(`^${engineName}$`, { repetitions: 3, minTime: QUICK ? 0.02 : 0.2 }).benchmarks[engineName] : () => null;
      const before = sandwich();
      const js = measure(() => bpe.encodeOrdinary(text), T);
      const after = sandwich();
      const eng = before && after ? { realMs: (before.realMs + after.realMs) / 2 } : engineBench(results, engineName);
      const boundaryMs = eng ? js.medianMs - eng.realMs : null;
      const arrayMs = boundaryMs === null ? null : Math.max(0, boundaryMs - extraction.medianMs);
      const row = {
        text: name, encoding, bytes, tokens, nodeMs: js.medianMs, engineMs: eng?.realMs ?? null,
        engineBeforeMs: before?.realMs ?? null, engineAfterMs: after?.realMs ?? null,
        overheadPct: eng ? 100 * boundaryMs / eng.realMs : null,
        floorMs: floor.medianMs, extractionMs: extraction.medianMs,
        extractionNsPerByte: 1e6 * extraction.medianMs / bytes,
        arrayNsPerToken: arrayMs === null ? null : 1e6 * arrayMs / tokens,
      };
      results.boundary.push(row);
      rows.push([name, encoding, fmtMs(row.nodeMs), fmtMs(row.engineMs), fmt(row.overheadPct) + (eng ? ' %' : ''),
        fmt(1e6 * floor.medianMs / bytes, 2), fmt(row.extractionNsPerByte, 2), fmt(row.arrayNsPerToken, 1)]);
    }
  }
  table('Node boundary: encodeOrdinary on a 1 MB text (ms; string extraction per byte, result array per token)',
    ['text', 'encoding', 'node ms', 'engine ms', 'boundary adds', 'Buffer.from ns/B', 'extraction ns/B', 'array ns/token'], rows);
}

// --- scaling -------------------------------------------------------------------------
function runChild(args, timeoutMs, nodeFlags = []) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [...nodeFlags, path.join(__dirname, 'probes.js'), ...args], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    let timedOut = false;
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const lines = out.split('\n').filter(Boolean).map((l) => {
        try {
          return JSON.parse(l);
        } catch {
          return null;
        }
      }).filter(Boolean);
      resolve({ lines, code, signal, timedOut, stderr: err.trim() });
    });
  });
}

async function runScaling(results) {
  const kinds = ['prose', 'letter', 'base64', 'spaces', 'digits'];
  const sizes = [1e4, 1e5, 1e6, 1e7];
  const proseFile = path.join(CORPUS_DIR, 'prose.txt');
  results.scaling = [];
  const rows = [];
  for (const encoding of ENCODINGS) {
    for (const kind of kinds) {
      const r = await runChild(['scaling', encoding, kind, proseFile, String(SCALING_BUDGET_MS)], SCALING_ROW_TIMEOUT_MS);
      const steps = sizes.map((bytes, i) => {
        const got = r.lines[i];
        if (got) return got;
        const why = r.timedOut ? `timed out after ${SCALING_ROW_TIMEOUT_MS / 1000} s`
          : r.signal ? `process died (${r.signal})` : `process exited ${r.code}: ${r.stderr.split('\n').pop()}`;
        return { bytes, error: i === r.lines.length ? why : 'not run' };
      });
      const ratios = steps.map((s) => s.ratio).filter((x) => typeof x === 'number');
      const complete = steps.every((s) => typeof s.ms === 'number');
      const maxRatio = ratios.length ? Math.max(...ratios) : null;
      results.scaling.push({ encoding, kind, steps, maxRatio, linear: complete && maxRatio <= 12 });
      const cell = (s) => s.skipped ? `skipped (≈${fmtMs(s.projectedMs / 1000)} s)` : s.error ? `error: ${s.error}` : fmtMs(s.ms);
      rows.push([encoding, kind, ...steps.map(cell), ...steps.slice(1).map((s) => fmt(s.ratio, 1))]);
    }
  }
  const header = ['encoding', 'input', ...sizes.map(fmtBytes), ...sizes.slice(1).map((s, i) => `${fmtBytes(s)} ÷ ${fmtBytes(sizes[i])}`)];
  table('Scaling: encodeOrdinary time in ms by input size (sizes below 10 MB: distinct slices of the 10 MB input), and the ratio of each step to the previous one (linear = 10)',
    header, rows);

  // The same inputs through the engine alone.
  const engine = fs.existsSync(ENGINE_BIN) ? engineRun('^scaling/').benchmarks : {};
  const engineRows = [];
  results.scalingEngine = [];
  const engineScaling = [...kinds.map((kind) => ['cl100k_base', kind]), ...kinds.map((kind) => ['o200k_base', kind]),
    ['r50k_base', 'digits']];
  for (const [encoding, kind] of engineScaling) {
    const steps = sizes.map((bytes) => engine[`scaling/${encoding}/${kind}/${bytes}`]);
    if (steps.some((x) => !x)) continue;
    const ratios = steps.slice(1).map((x, i) => x.realMs / steps[i].realMs);
    const maxRatio = Math.max(...ratios);
    results.scalingEngine.push({ encoding, kind, steps: steps.map((x, i) => ({ bytes: sizes[i], ms: x.realMs })),
      ratios, maxRatio, linear: steps.every((x) => !x.error) && maxRatio <= 12 });
    engineRows.push([encoding, kind, ...steps.map((x) => (x.error ? `error: ${x.error}` : fmtMs(x.realMs))), ...ratios.map((r) => fmt(r, 1))]);
  }
  if (engineRows.length) table('Scaling, engine alone (encode_ordinary, same inputs)', header, engineRows);
}

// --- construction and memory -------------------------------------------------------
async function runConstruction(results) {
  const r = await runChild(['construct'], 120000);
  const c = r.lines[0];
  if (!c) {
    results.construction = { error: r.stderr || `exit ${r.code}` };
    note(`construction: failed: ${results.construction.error}`);
    return;
  }
  results.construction = c;
  const rows = Object.entries(c.encodings).map(([enc, e]) => [`${ENCODERS[enc]}()`, fmtMs(e.firstMs), fmtMs(e.nextMs),
    `${fmt(100 * e.nextMs / e.firstMs, 3)} %`]);
  table(`Encoder construction in a fresh process (ms; loading the module took ${fmtMs(c.requireMs)} ms)`,
    ['call', 'first', 'each later one (median)', 'later ÷ first'], rows);
}

async function runMemory(results) {
  results.memory = [];
  const rows = [];
  for (const encoding of ['cl100k_base', 'o200k_base']) {
    const r = await runChild(['memory', encoding, '1000'], 180000, ['--expose-gc']);
    const m = r.lines[0];
    if (!m) {
      results.memory.push({ encoding, error: r.stderr || `exit ${r.code}` });
      rows.push([encoding, 'error', '', '', '']);
      continue;
    }
    results.memory.push(m);
    rows.push([encoding, fmtMiB(m.oneBytes), fmtMiB(m.manyBytes), fmtMiB(m.addedBytes) + (m.extrapolated ? ' (extrapolated)' : ''),
      `${fmt(m.perEncoderBytes / 1024, 1)} KiB`]);
  }
  table('Resident memory of live encoders (growth of RSS after GC)',
    ['encoding', '1 encoder', '1000 encoders', '1000 add over 1', 'per further encoder'], rows);
}

// --- per-call cost of the model functions ---------------------------------------------
function runPerCall(results, addon) {
  const messages = [
    { role: 'system', content: 'You are a helpful assistant.' },
    { role: 'user', content: 'Hello, how are you?', name: 'bob' },
  ];
  const prompt = 'Hello, how are you?';
  const rows = [];
  results.perCall = [];
  const opt = { minMs: QUICK ? 50 : 400, minReps: 5, maxMs: 10000 };
  for (const [model, encoding] of [['gpt-4o', 'o200k_base'], ['gpt-4', 'cl100k_base']]) {
    const bpe = addon[ENCODERS[encoding]]();
    const texts = messages.flatMap((m) => [m.role, m.content, m.name].filter((x) => x !== undefined));
    const baseMsg = measure(() => texts.forEach((t) => bpe.encodeWithSpecialTokens(t)), opt);
    const baseOne = measure(() => bpe.encodeWithSpecialTokens(prompt), opt);
    const cases = [
      ['numTokensFromMessages', () => addon.numTokensFromMessages(model, messages), baseMsg, `${texts.length} × encodeWithSpecialTokens`],
      ['getChatCompletionMaxTokens', () => addon.getChatCompletionMaxTokens(model, messages), baseMsg, `${texts.length} × encodeWithSpecialTokens`],
      ['getCompletionMaxTokens', () => addon.getCompletionMaxTokens(model, prompt), baseOne, '1 × encodeWithSpecialTokens'],
    ];
    for (const [fn, call, base, baseName] of cases) {
      try {
        const m = measure(call, opt);
        const row = { fn, model, usPerCall: 1e3 * m.medianMs, reps: m.reps, baseline: baseName, baselineUs: 1e3 * base.medianMs,
          timesBaseline: m.medianMs / base.medianMs };
        results.perCall.push(row);
        rows.push([`${fn}("${model}", …)`, fmt(row.usPerCall, 2), `${baseName}: ${fmt(row.baselineUs, 2)}`, fmt(row.timesBaseline, 1)]);
      } catch (e) {
        results.perCall.push({ fn, model, error: String(e.message) });
        rows.push([`${fn}("${model}", …)`, `error: ${e.message}`, '', '']);
      }
    }
  }
  table('Per-call cost on short inputs (µs per call; baseline = the same encodes on a kept encoder)',
    ['call', 'µs/call', 'baseline µs', '× baseline'], rows);
}

// --- worker threads ------------------------------------------------------------------
async function threadRun(encoding, text, passes, n) {
  const barrier = new SharedArrayBuffer(8);
  const gate = new Int32Array(barrier);
  const workers = [];
  const done = [];
  let ready = 0;
  await new Promise((resolve, reject) => {
    for (let i = 0; i < n; i++) {
      const w = new Worker(path.join(__dirname, 'thread_worker.js'), { workerData: { encoding, text, passes, barrier } });
      w.on('message', (m) => {
        if (m.ready && ++ready === n) {
          Atomics.store(gate, 0, 1);
          Atomics.notify(gate, 0);
        } else if (!m.ready) {
          done.push(m);
          if (done.length === n) resolve();
        }
      });
      w.on('error', reject);
      workers.push(w);
    }
  });
  await Promise.all(workers.map((w) => w.terminate()));
  const wallMs = Math.max(...done.map((d) => d.endMs)) - Math.min(...done.map((d) => d.startMs));
  const cpuMs = done.every((d) => d.cpuMs !== null) ? done.reduce((a, d) => a + d.cpuMs, 0) : null;
  return { wallMs, cpuMs, bytes: n * passes * Buffer.byteLength(text) };
}

async function runThreads(results, addon, texts) {
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const counts = [...new Set([1, 2, 4, cores].filter((n) => n <= cores))].sort((a, b) => a - b);
  const encoding = 'cl100k_base';
  const text = linePrefix(texts.prose, 1e6);
  const bytes = Buffer.byteLength(text);
  const bpe = addon[ENCODERS[encoding]]();
  const one = measure(() => bpe.encodeOrdinary(text), T);
  const passes = Math.max(1, Math.round((QUICK ? 100 : 700) / one.medianMs));
  results.threads = { encoding, text: 'prose', bytes, passes, cores, rows: [] };
  const rows = [];
  let base = null;
  let engineBase = null;
  // The engine's threaded run (one shared encoder) right beside the workers.
  const engine = fs.existsSync(ENGINE_BIN) ? engineRun(`^encode_ordinary_threads/${encoding}/`).benchmarks : {};
  for (const n of counts) {
    const r = await threadRun(encoding, text, passes, n);
    const mbps = r.bytes / MB / (r.wallMs / 1e3);
    base ??= mbps;
    const eng = engine[`encode_ordinary_threads/${encoding}/prose#${n}`];
    engineBase ??= eng?.mbps ?? null;
    const cpuMsPerMB = r.cpuMs === null ? null : r.cpuMs / (r.bytes / MB);
    const engineCpuMsPerMB = eng ? eng.cpuMs / (bytes / MB) : null;
    const row = { threads: n, wallMs: r.wallMs, mbps, speedup: mbps / base, efficiency: mbps / base / n, cpuMsPerMB,
      engineMbps: eng?.mbps ?? null, engineSpeedup: eng?.mbps && engineBase ? eng.mbps / engineBase : null, engineCpuMsPerMB };
    results.threads.rows.push(row);
    rows.push([n, fmt(mbps), fmt(row.speedup, 2), `${fmt(100 * row.efficiency, 0)} %`, fmt(cpuMsPerMB),
      fmt(row.engineMbps), fmt(row.engineSpeedup, 2), fmt(engineCpuMsPerMB)]);
  }
  results.threads.loadAverage = os.loadavg();
  table(`Worker threads: encodeOrdinary of a 1 MB prose text, ${passes} passes per thread, ${cores} cores, load average ${os.loadavg()[0].toFixed(1)} ` +
    '(one encoder per worker; engine: one shared encoder; CPU ms per MB stays flat unless threads contend)',
    ['threads', 'MB/s (all)', 'speed-up', 'per thread', 'CPU ms/MB', 'engine MB/s', 'engine speed-up', 'engine CPU ms/MB'], rows);
}

// --- targets ---------------------------------------------------------------------------
function checkTargets(results) {
  const targets = [];
  const add = (name, value, pass, detail) => targets.push({ name, value, pass, detail });
  if (results.scaling) {
    const bad = results.scaling.filter((r) => !r.linear);
    add('every scaling step ratio <= 12', bad.length ? `${bad.length} of ${results.scaling.length} rows fail` : 'all rows',
      bad.length === 0, bad.map((r) => `${r.encoding}/${r.kind}: ${r.maxRatio === null ? 'incomplete' : fmt(r.maxRatio, 1)}`).join(', '));
  }
  if (results.scalingEngine?.length) {
    const bad = results.scalingEngine.filter((r) => !r.linear);
    add('engine alone: every scaling step ratio <= 12', bad.length ? `${bad.length} of ${results.scalingEngine.length} rows fail` : 'all rows',
      bad.length === 0, bad.map((r) => `${r.encoding}/${r.kind}: ${fmt(r.maxRatio, 1)}`).join(', '));
  }
  const floor = results.throughput?.floor?.prose;
  for (const [encoding, limit] of [['cl100k_base', 60], ['o200k_base', 45]]) {
    const e = engineBench(results, `encode_ordinary/${encoding}/prose`);
    if (e?.mbps) {
      add(`engine encode_ordinary ${encoding} prose >= ${limit} MB/s`, `${fmt(e.mbps)} MB/s`, e.mbps >= limit,
        floor ? `Buffer.from floor ${fmt(floor.mbps)} MB/s, ${fmt(floor.mbps / e.mbps)} × faster` : '');
    }
  }
  for (const b of (results.boundary || []).filter((r) => r.text === 'prose' && r.overheadPct !== null)) {
    add(`Node boundary adds <= 40 % (${b.encoding}, 1 MB prose)`, `${fmt(b.overheadPct)} %`, b.overheadPct <= 40,
      `extraction ${fmt(b.extractionNsPerByte, 2)} ns/B, array ${fmt(b.arrayNsPerToken, 1)} ns/token`);
  }
  for (const [enc, c] of Object.entries(results.construction?.encodings || {})) {
    // The tables are built into the module, so the first encoder costs only
    // its patterns and the later ones share everything.
    add(`first ${enc} encoder in a fresh process < 1 ms`, `${fmtMs(c.firstMs)} ms`, c.firstMs < 1,
      `each later one ${fmtMs(c.nextMs)} ms`);
  }
  for (const m of (results.memory || []).filter((x) => !x.error)) {
    add(`1000 live ${m.encoding} encoders add < 20 MB`, fmtMiB(m.addedBytes), m.addedBytes < 20 * 1024 ** 2, m.extrapolated ? 'extrapolated' : '');
  }
  if (results.threads?.rows?.length) {
    const last = results.threads.rows[results.threads.rows.length - 1];
    const first = results.threads.rows[0];
    const cpuGrowth = last.cpuMsPerMB && first.cpuMsPerMB ? last.cpuMsPerMB / first.cpuMsPerMB : null;
    add(`worker threads near linear (>= 75 % per thread at ${last.threads})`, `${fmt(100 * last.efficiency, 0)} %`,
      last.efficiency >= 0.75, `speed-up ${fmt(last.speedup, 2)} of ${last.threads}; CPU per MB ${fmt(cpuGrowth, 2)} × that of one thread; ` +
      `load average ${results.threads.loadAverage[0].toFixed(1)}`);
  }
  startupTargets(results, add, fmt);
  crossingTargets(results, add, fmt);
  for (const r of results.budget?.rows || []) {
    add(`truncate 10 MB to 1,000 tokens <= 2 % of count (${r.encoding}, ${r.text})`, `${fmt(r.truncatePct, 2)} %`, r.truncatePct <= 2, '');
    add(`chunks of 10 MB at 512 tokens <= 1.5 × count (${r.encoding}, ${r.text})`, `${fmt(r.chunksRatio, 2)} ×`, r.chunksRatio <= 1.5, '');
  }
  for (const r of results.budget?.decoder || []) {
    add(`streaming decoder, one rank a write, >= 0.5 × decode (${r.encoding}, ${r.text})`, `${fmt(r.throughputRatio, 2)} ×`,
      r.throughputRatio >= 0.5 && r.same, `joining the pieces as well: ${fmt(r.joinedRatio, 2)} ×`);
  }
  add('whole benchmark under 5 minutes', `${fmt(results.meta.seconds, 0)} s`, results.meta.seconds < 300, '');
  results.targets = targets;
  table('Targets', ['target', 'measured', 'met', 'detail'], targets.map((t) => [t.name, t.value, t.pass ? 'yes' : 'NO', t.detail || '']));
}

// --- text by token budget -------------------------------------------------------------
function runBudgetSection(results, texts) {
  const budget = runBudget(results, texts, { quick: QUICK });
  table('Text by token budget: 10 MB, against count of the same text (medians, interleaved)',
    ['encoding', 'text', 'count ms', 'truncate to 1,000 ms', 'truncate / count', 'chunks of 512 ms', 'chunks / count'],
    budget.rows.map((r) => [r.encoding, r.text, fmtMs(r.countMs), fmtMs(r.truncateMs), `${fmt(r.truncatePct, 2)} %`,
      fmtMs(r.chunksMs), `${fmt(r.chunksRatio, 2)} ×`]));
  table('Streaming decoder fed one rank a write, against decode of all (1 MB of text)',
    ['encoding', 'text', 'ranks', 'decode ms', 'decoder ms', 'throughput ratio', 'joining the pieces: ms', 'ratio'],
    budget.decoder.map((r) => [r.encoding, r.text, r.tokens, fmtMs(r.decodeMs), fmtMs(r.streamMs), `${fmt(r.throughputRatio, 2)} ×`,
      fmtMs(r.joinedMs), `${fmt(r.joinedRatio, 2)} ×`]));
}

// --- main ------------------------------------------------------------------------------
async function main() {
  const started = nowMs();
  if (!fs.existsSync(addonPath())) {
    console.error(`bench: ${addonPath()} is missing; build it first with \`npm install\``);
    process.exit(1);
  }
  const { manifest, texts } = loadCorpus();
  const addon = loadAddon();
  const git = spawnSync('git', ['rev-parse', '--short', 'HEAD'], { cwd: root, encoding: 'utf8' });
  const results = {
    meta: {
      date: new Date().toISOString(), commit: git.status === 0 ? git.stdout.trim() : null, node: process.version,
      cpu: os.cpus()[0]?.model, cores: os.availableParallelism ? os.availableParallelism() : os.cpus().length,
      quick: QUICK, mb: '10^6 bytes of UTF-8', loadAverageAtStart: os.loadavg(),
      corpus: manifest.texts.map((t) => ({ name: t.name, bytes: t.bytes, sha256: t.sha256, sourceFiles: t.sourceFiles,
        scripts: t.scripts })),
    },
  };
  console.log(`brasswick benchmark ${results.meta.commit || ''} on ${results.meta.cpu} (${results.meta.cores} cores), node ${process.version}, load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log(`texts: ${manifest.texts.map((t) => `${t.name} ${fmtBytes(t.bytes)}`).join(', ')} (bench/corpus/, built from installed Debian documents)`);

  const steps = [
    ['engine', () => runEngine(results)],
    ['merge', () => runMerge(results)],
    ['throughput', () => runThroughput(results, addon, texts)],
    ['boundary', () => runBoundary(results, addon, texts)],
    ['scaling', () => runScaling(results)],
    ['construction', () => runConstruction(results)],
    ['memory', () => runMemory(results)],
    ['percall', () => runPerCall(results, addon)],
    ['threads', () => runThreads(results, addon, texts)],
    ['encoding', async () => {
      results.encoding = await require('./encoding').runEncodingBench({
        QUICK, table, fmt, fmtMs, engineRun, haveEngine: fs.existsSync(ENGINE_BIN), engineBin: ENGINE_BIN,
        corpusDir: CORPUS_DIR, core: CORE,
      }, texts);
    }],
    ['startup', () => runStartup(results, { quick: QUICK, baseline: BASELINE, proseFile: path.join(CORPUS_DIR, 'prose.txt'),
      fmt, fmtMs, fmtMiB, table })],
    ['chat', () => require('./chat').runChat(results, { quick: QUICK, table, fmt })],
    ['budget', () => runBudgetSection(results, texts)],
    ['crossing', () => runCrossing(results, { quick: QUICK, baseline: BASELINE, texts, table, fmt, fmtMs })],
    ['cli', async () => {
      const cli = await runCli(results, texts, { quick: QUICK });
      table('Command line: the cut scan over 10 MB against counting the same bytes (o200k_base, medians, interleaved)',
        ['text', 'segments', 'scan ms', 'count ms', 'scan / count'],
        cli.rows.map((r) => [r.text, r.segments, fmtMs(r.scanMs), fmtMs(r.countMs), `${fmt(r.ratio * 100, 1)} %`]));
    }],
  ];
  for (const [name, step] of steps) {
    if (!wanted(name)) continue;
    const t0 = nowMs();
    try {
      await step();
    } catch (e) {
      results[name] = { error: String(e && e.stack) };
      note(`${name}: failed: ${e && e.message}`);
    }
    (results.meta.sectionSeconds ??= {})[name] = (nowMs() - t0) / 1000;
  }
  results.meta.seconds = (nowMs() - started) / 1000;
  results.meta.loadAverageAtEnd = os.loadavg();
  checkTargets(results);
  const file = path.join(__dirname, 'results.json');
  fs.writeFileSync(file, JSON.stringify(results, null, 1) + '\n');
  note(`${fmt(results.meta.seconds, 0)} s in all; figures in ${path.relative(process.cwd(), file)}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

