'use strict';
// Many JavaScript threads at once: workers and the main thread encode, decode
// and iterate with their own encoders; workers come and go while holding
// encoders and iterators; many workers load the module at the same moment.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

const m = require('../..');

const modulePath = require.resolve('../..');
const seconds = Number(process.env.BRASSWICK_CONCURRENCY_SECONDS || 3);

const texts = [
  'hello world',
  'The quick brown fox jumps over the lazy dog.\n\n'.repeat(40),
  '<|endoftext|>Grüße, 世界! 😀 fin<|endofprompt|>',
  "I'm sure they'll say it's fine:   1234567 \r\n\t done",
  ' '.repeat(3000) + 'x' + '\n'.repeat(500),
  'a'.repeat(5000),
];
const encodings = ['cl100KBase', 'o200KBase', 'r50KBase', 'p50KEdit'];

// What every thread must compute, taken on the main thread before any worker starts.
function expected() {
  const out = {};
  for (const name of encodings) {
    const bpe = m[name]();
    out[name] = texts.map((text) => ({
      ordinary: bpe.encodeOrdinary(text),
      special: bpe.encodeWithSpecialTokens(text),
      split: bpe.splitByTokenOrdinary(text),
    }));
  }
  return out;
}

// Runs in the workers and on the main thread alike; returns [rounds, faults].
function hammer(lib, texts, want, encodings, until) {
  const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
  let rounds = 0;
  const faults = [];
  do { // at least one round, however late a slow machine starts the thread
    for (const name of encodings) {
      const bpe = lib[name]();
      texts.forEach((text, i) => {
        const w = want[name][i];
        if (!same(bpe.encodeOrdinary(text), w.ordinary)) faults.push(`${name} encodeOrdinary #${i}`);
        const special = bpe.encodeWithSpecialTokens(text);
        if (!same(special, w.special)) faults.push(`${name} encodeWithSpecialTokens #${i}`);
        if (bpe.decode(special) !== text) faults.push(`${name} decode #${i}`);
        if (!same([...bpe.splitByTokenOrdinaryIter(text)], w.split)) faults.push(`${name} iterator #${i}`);
      });
    }
    rounds += 1;
  } while (Date.now() < until);
  return [rounds, faults.slice(0, 10)];
}

const workerSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const hammer = ${hammer.toString()};
  const lib = require(workerData.modulePath);
  const { texts, want, encodings, until } = workerData;
  parentPort.postMessage(hammer(lib, texts, want, encodings, until));
`;

test('8 workers and the main thread get single-threaded results at the same time', { timeout: 120_000 + seconds * 1000 }, async (t) => {
  const want = expected();
  const until = Date.now() + seconds * 1000;
  const workers = Array.from({ length: 8 }, () => new Worker(workerSource, {
    eval: true, workerData: { modulePath, texts, want, encodings, until },
  }));
  const results = workers.map((w) => new Promise((resolve, reject) => {
    w.once('message', resolve);
    w.once('error', reject);
    w.once('exit', (code) => reject(new Error(`worker exited with ${code} before reporting`)));
  }));
  const main = hammer(m, texts, want, encodings, until);
  const all = [main, ...(await Promise.all(results))];
  for (const [rounds, faults] of all) {
    assert.deepEqual(faults, []);
    assert.ok(rounds > 0);
  }
  t.diagnostic(`rounds per thread: ${all.map(([r]) => r).join(' ')}`);
});

const holderSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const lib = require(workerData.modulePath);
  globalThis.kept = [];
  for (let i = 0; i < 4; i++) {
    const bpe = lib.cl100KBase();
    const it = bpe.splitByTokenOrdinaryIter('some text to walk through '.repeat(50));
    it.next();
    kept.push(bpe, it, lib.o200KBase().splitByTokenIter('<|endoftext|> more', true));
  }
  parentPort.postMessage('ready');
  if (workerData.how === 'exit') process.exit(0);
  if (workerData.how === 'busy') for (;;) lib.cl100KBase().encodeOrdinary('keep busy '.repeat(1000));
  setInterval(() => {}, 1000); // 'terminate': wait to be stopped
`;

test('workers that exit or are stopped while holding encoders and iterators leave no crash', { timeout: 120_000 }, async () => {
  for (const how of ['exit', 'terminate', 'busy']) {
    const workers = Array.from({ length: 6 }, () => new Worker(holderSource, { eval: true, workerData: { modulePath, how } }));
    await Promise.all(workers.map((w) => new Promise((resolve, reject) => {
      w.once('error', reject);
      w.once('message', () => {
        if (how !== 'exit') w.terminate();
      });
      w.once('exit', resolve);
    })));
  }
  // The main thread keeps working afterwards.
  assert.deepEqual(m.cl100KBase().encodeOrdinary('hello world'), [15339, 1917]);
});

test('a process that exits while its workers hold encoders and iterators exits cleanly', { timeout: 120_000 }, () => {
  const script = `
    const { Worker } = require('node:worker_threads');
    const source = ${JSON.stringify(holderSource)};
    let ready = 0;
    for (const how of ['terminate', 'busy', 'terminate', 'busy']) {
      const w = new Worker(source, { eval: true, workerData: { modulePath: ${JSON.stringify(modulePath)}, how } });
      w.on('message', () => { if (++ready === 4) process.exit(0); });
    }
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 100_000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
});

test('many workers loading the module at once each get a complete set of exports', { timeout: 120_000 }, () => {
  // A fresh process whose main thread never loads the module, so the workers
  // race for the first registration.
  const script = `
    const { Worker } = require('node:worker_threads');
    const source = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const lib = require(workerData);
      parentPort.postMessage([Object.keys(lib).join(','), lib.cl100KBase().encodeOrdinary('hello world').join(',')]);
    \`;
    const seen = new Set();
    let done = 0;
    for (let i = 0; i < 16; i++) {
      const w = new Worker(source, { eval: true, workerData: ${JSON.stringify(modulePath)} });
      w.on('message', (r) => { seen.add(JSON.stringify(r)); });
      w.on('error', (e) => { console.error(e); process.exitCode = 1; });
      w.on('exit', () => { if (++done === 16) console.log(JSON.stringify([...seen])); });
    }
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 100_000 });
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const keys = [
    'getContextSize', 'getTokenizer', 'numTokensFromMessages', 'cl100KBase', 'o200KBase', 'p50KBase', 'p50KEdit',
    'r50KBase', 'getBpeFromModel', 'getBpeFromTokenizer', 'getChatCompletionMaxTokens', 'getCompletionMaxTokens',
    'Tokenizer', 'END_OF_PROMPT', 'END_OF_TEXT', 'FIM_MIDDLE', 'FIM_PREFIX', 'FIM_SUFFIX', 'CoreBPE', 'TokenIterator',
  ];
  assert.deepEqual(JSON.parse(child.stdout), [JSON.stringify([keys.join(','), '15339,1917'])]);
});
