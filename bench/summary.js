#!/usr/bin/env node
// Prints the short Markdown summary of bench/results.json that
// docs/performance.md shows: `node bench/summary.js [results.json]`.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const file = process.argv[2] || path.join(__dirname, 'results.json');
const r = JSON.parse(fs.readFileSync(file, 'utf8'));

const num = (x, d = 1) => (typeof x === 'number' && Number.isFinite(x) ? (Math.abs(x) >= 100 ? x.toFixed(0) : x.toFixed(d)) : '—');
const row = (cells) => `| ${cells.join(' | ')} |`;
const out = [];

const m = r.meta;
out.push(`Measured ${m.date.slice(0, 10)} at commit ${m.commit} on ${m.cpu}, ${m.cores} cores, Node ${m.node}; ` +
  `load average ${m.loadAverageAtStart.map((x) => x.toFixed(1)).join(' ')} at the start (the machine was shared). ` +
  `MB = 10^6 bytes of UTF-8; "× floor" is the time over that of \`Buffer.from(text, 'utf8')\` on the same text in the same run.`);
out.push('');

const ops = ['encodeOrdinary', 'encodeWithSpecialTokens', 'decode', 'splitByTokenOrdinary'];
out.push(row(['text (3 MB)', 'encoding', ...ops.map((o) => `${o} MB/s (× floor)`), 'engine encode_ordinary MB/s', 'Buffer.from MB/s']));
out.push(row(Array(8).fill('---')));
for (const text of ['prose', 'code', 'nonlatin']) {
  for (const encoding of ['cl100k_base', 'o200k_base', 'r50k_base']) {
    const cells = ops.map((op) => {
      const x = r.throughput?.rows?.find((y) => y.text === text && y.encoding === encoding && y.op === op);
      return x && !x.error ? `${num(x.mbps)} (${num(x.timesFloor, 0)})` : '—';
    });
    const eng = r.throughput?.rows?.find((y) => y.text === text && y.encoding === encoding && y.op === 'encodeOrdinary');
    out.push(row([text, encoding, ...cells, num(eng?.engineMbps), num(r.throughput?.floor?.[text]?.mbps, 0)]));
  }
}
out.push('');

if (r.boundary?.length) {
  out.push(row(['1 MB text', 'encoding', 'encodeOrdinary ms', 'engine ms', 'boundary adds', 'string extraction ns/byte', 'result array ns/token']));
  out.push(row(Array(7).fill('---')));
  for (const b of r.boundary) {
    out.push(row([b.text, b.encoding, num(b.nodeMs), num(b.engineMs), `${num(b.overheadPct, 0)} %`, num(b.extractionNsPerByte, 2), num(b.arrayNsPerToken, 0)]));
  }
  out.push('');
}

const sizes = ['10 KB', '100 KB', '1 MB', '10 MB'];
if (r.scaling?.length) {
  out.push(row(['scaling (encodeOrdinary ms)', ...sizes, 'largest step ratio']));
  out.push(row(Array(6).fill('---')));
  const show = (label, steps, maxRatio) => out.push(row([label, ...steps.map((x) => (typeof x.ms === 'number' ? num(x.ms, 2) : x.skipped ? 'skipped' : 'error')), num(maxRatio)]));
  for (const x of r.scaling) show(`${x.encoding} ${x.kind}`, x.steps, x.maxRatio);
  for (const x of r.scalingEngine || []) show(`engine alone: ${x.encoding} ${x.kind}`, x.steps, x.maxRatio);
  out.push('');
}

const lines = [];
for (const [enc, c] of Object.entries(r.construction?.encodings || {})) {
  lines.push(`- Encoder construction, ${enc}: first ${num(c.firstMs)} ms, every later one ${num(c.nextMs * 1000, 2)} µs (the tables are built once per process and shared).`);
}
for (const x of (r.memory || []).filter((y) => !y.error)) {
  lines.push(`- Resident memory, ${x.encoding}: ${num(x.oneBytes / 2 ** 20)} MiB for the first encoder, ${num(x.addedBytes / 2 ** 20)} MiB more for 1000 live ones.`);
}
for (const x of (r.perCall || []).filter((y) => !y.error)) {
  lines.push(`- \`${x.fn}("${x.model}", …)\` on a short input: ${num(x.usPerCall, 2)} µs per call (${num(x.timesBaseline, 1)} × the same encodes on a kept encoder).`);
}
if (r.threads?.rows?.length) {
  lines.push(`- Worker threads (one encoder each, 1 MB prose): speed-up ${r.threads.rows.map((x) => `${num(x.speedup, 2)} at ${x.threads}`).join(', ')}; ` +
    `the engine alone on one shared encoder: ${r.threads.rows.map((x) => `${num(x.engineSpeedup, 2)} at ${x.threads}`).join(', ')}. ` +
    `CPU time per MB at ${r.threads.rows.at(-1).threads} threads: ${num(r.threads.rows.at(-1).cpuMsPerMB / r.threads.rows[0].cpuMsPerMB, 2)} × that of one ` +
    `(flat means no contention; the wall clock also counts what else runs on the machine, load average ${num(r.threads.loadAverage?.[0])}).`);
}
if (lines.length) out.push(...lines, '');

if (r.targets?.length) {
  out.push(row(['target', 'measured', 'met']));
  out.push(row(['---', '---', '---']));
  for (const t of r.targets) out.push(row([t.name, t.value, t.pass ? 'yes' : '**no**']));
  out.push('');
}

console.log(out.join('\n'));
