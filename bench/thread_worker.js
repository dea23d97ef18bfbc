// One worker thread of the multi-threaded benchmark: loads the module in its
// own environment, builds its own encoder, waits with the others at a barrier,
// then encodes the text `passes` times and reports when it started and ended
// (in epoch milliseconds, which compare across threads).
'use strict';
const fs = require('node:fs');
const { parentPort, workerData } = require('node:worker_threads');
const { loadAddon, ENCODERS } = require('./common');

const { encoding, text, passes, barrier } = workerData;
const bpe = loadAddon()[ENCODERS[encoding]]();
bpe.encodeOrdinary(text.slice(0, 10000)); // warm the call path before the clock starts

// CPU time of this thread alone (Linux; null elsewhere), so that a busy
// machine, which stretches the wall clock, can be told from contention, which
// raises the CPU time of each pass.
function threadCpuMs() {
  try {
    const stat = fs.readFileSync('/proc/thread-self/stat', 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100; // utime + stime, in ticks of 10 ms
  } catch {
    return null;
  }
}

const gate = new Int32Array(barrier);
Atomics.add(gate, 1, 1); // ready
parentPort.postMessage({ ready: true });
Atomics.wait(gate, 0, 0); // until the parent opens the gate

const startMs = performance.timeOrigin + performance.now();
const cpu0 = threadCpuMs();
let tokens = 0;
for (let i = 0; i < passes; i++) tokens += bpe.encodeOrdinary(text).length;
const cpu1 = threadCpuMs();
const endMs = performance.timeOrigin + performance.now();
parentPort.postMessage({ startMs, endMs, tokens, cpuMs: cpu0 === null || cpu1 === null ? null : cpu1 - cpu0 });
