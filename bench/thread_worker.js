// One worker thread of the multi-threaded benchmark: loads the module in its
// own environment, builds its own encoder, waits with the others at a barrier,
// then encodes the text `passes` times and reports when it started and ended
// (in epoch milliseconds, which compare across threads).
'use strict';
const { parentPort, workerData } = require('node:worker_threads');
const { loadAddon, ENCODERS } = require('./common');

const { encoding, text, passes, barrier } = workerData;
const bpe = loadAddon()[ENCODERS[encoding]]();
bpe.encodeOrdinary(text.slice(0, 10000)); // warm the call path before the clock starts

const gate = new Int32Array(barrier);
Atomics.add(gate, 1, 1); // ready
parentPort.postMessage({ ready: true });
Atomics.wait(gate, 0, 0); // until the parent opens the gate

const startMs = performance.timeOrigin + performance.now();
let tokens = 0;
for (let i = 0; i < passes; i++) tokens += bpe.encodeOrdinary(text).length;
const endMs = performance.timeOrigin + performance.now();
parentPort.postMessage({ startMs, endMs, tokens });
