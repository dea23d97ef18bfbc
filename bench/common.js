// Shared by the benchmark's main process, its child processes and its worker
// threads: where the addon is, how a call is timed, and the synthetic inputs.
'use strict';
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build');

// BRASSWICK_BENCH_ADDON points the harness at another build of the module.
function addonPath() {
  return process.env.BRASSWICK_BENCH_ADDON || path.join(buildDir, 'brasswick.node');
}

function loadAddon() {
  return require(addonPath());
}

// JavaScript name of each encoding's constructor.
const ENCODERS = { cl100k_base: 'cl100KBase', o200k_base: 'o200KBase', r50k_base: 'r50KBase' };

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

// Runs fn once to warm up, then until both minReps calls and minMs have
// passed (or maxMs is spent). The median call is the figure; min and the
// number of calls come along.
function measure(fn, { minMs = 300, minReps = 3, maxReps = 10000, maxMs = 20000, warmup = true } = {}) {
  if (warmup) fn();
  const times = [];
  const start = nowMs();
  for (;;) {
    const t0 = nowMs();
    fn();
    times.push(nowMs() - t0);
    const spent = nowMs() - start;
    if (times.length >= maxReps || spent >= maxMs) break;
    if (times.length >= minReps && spent >= minMs) break;
  }
  times.sort((a, b) => a - b);
  const mid = times.length >> 1;
  const medianMs = times.length % 2 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
  return { medianMs, minMs: times[0], reps: times.length };
}

// The longest prefix that ends at a line feed before `bytes` (the engine
// benchmark cuts its texts the same way).
function linePrefix(text, bytes) {
  const buf = Buffer.from(text, 'utf8');
  if (buf.length <= bytes) return text;
  const cut = buf.lastIndexOf(0x0a, bytes - 1);
  return buf.subarray(0, cut < 0 ? bytes : cut + 1).toString('utf8');
}

// A fixed pseudo-random sequence, so that every run encodes the same input.
function xorshift(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x;
  };
}

const BASE64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// The prose lines in a fixed shuffled order: every prefix is then a sample of
// the whole text, so that inputs of different sizes cost the same per byte.
let shuffled = null;
function shuffledProse(prose) {
  if (shuffled?.from !== prose) {
    const lines = prose.split('\n');
    const next = xorshift(0x85ebca6b);
    for (let i = lines.length - 1; i > 0; i--) {
      const j = next() % (i + 1);
      [lines[i], lines[j]] = [lines[j], lines[i]];
    }
    shuffled = { from: prose, text: lines.join('\n') };
  }
  return shuffled.text;
}

// Scaling inputs: exactly `bytes` bytes of UTF-8 (prose is cut at a character
// boundary, so it may be up to three bytes shorter).
const SCALING_KINDS = {
  prose: (bytes, prose) => {
    const sample = shuffledProse(prose);
    let s = sample;
    while (Buffer.byteLength(s) < bytes) s += '\n' + sample;
    const buf = Buffer.from(s, 'utf8');
    let end = bytes;
    while (end > 0 && (buf[end] & 0xc0) === 0x80) end--;
    return buf.subarray(0, end).toString('utf8');
  },
  letter: (bytes) => 'a'.repeat(bytes),
  base64: (bytes) => {
    const next = xorshift(0x9e3779b9);
    const out = Buffer.alloc(bytes);
    for (let i = 0; i < bytes; i++) out[i] = BASE64.charCodeAt(next() & 63);
    return out.toString('latin1');
  },
  spaces: (bytes) => ' '.repeat(bytes),
  digits: (bytes) => {
    const next = xorshift(0x2545f491);
    const out = Buffer.alloc(bytes);
    for (let i = 0; i < bytes; i++) out[i] = 0x30 + (next() % 10);
    return out.toString('latin1');
  },
};

module.exports = { root, buildDir, addonPath, loadAddon, ENCODERS, measure, nowMs, linePrefix, SCALING_KINDS, xorshift };
