'use strict';
// Loading the module again (a test runner's fresh registry per file, hot
// reload) must not keep what the earlier loads made once they are dropped.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawnSync } = require('node:child_process');

const file = require(path.resolve(__dirname, '..', '..', 'lib', 'binding')).bindingPath();

// Runs `body` as a script file of its own (a script given with -e keeps
// what it loads in ways a file does not).
function run(body) {
  const script = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'brasswick-reload-')), 'reload.js');
  fs.writeFileSync(script, `
    const file = ${JSON.stringify(file)};
    function load() {
      const m = require(file);
      delete require.cache[file];
      module.children.length = 0; // a parent keeps its children
      return m;
    }
    async function settle() {
      for (let i = 0; i < 6; i++) { global.gc(); await new Promise((r) => setTimeout(r, 2)); }
    }
    (async () => { ${body} })().catch((e) => { console.error(e); process.exit(1); });
  `);
  const child = spawnSync(process.execPath, ['--expose-gc', script], { encoding: 'utf8' });
  fs.rmSync(path.dirname(script), { recursive: true, force: true });
  assert.equal(child.status, 0, child.stderr.slice(0, 500));
  return JSON.parse(child.stdout);
}

test('a dropped load of the module leaves its classes and functions to the collector', { timeout: 120_000 }, () => {
  const { heapPerLoad, rssPerLoad } = run(`
    load(); load();
    await settle();
    const before = process.memoryUsage();
    const loads = 3000;
    for (let i = 0; i < loads; i++) load();
    await settle();
    const after = process.memoryUsage();
    console.log(JSON.stringify({
      heapPerLoad: (after.heapUsed - before.heapUsed) / loads, rssPerLoad: (after.rss - before.rss) / loads }));
  `);
  // Each load held about 7 KB of heap for good while its classes were kept,
  // and about 1.5 KB while its compiled helpers outlived its exports.
  assert.ok(heapPerLoad < 1024, `${heapPerLoad.toFixed(0)} bytes of heap and ${rssPerLoad.toFixed(0)} of memory per load`);
});

test('a function kept from a dropped load still makes whole instances', { timeout: 60_000 }, () => {
  const seen = run(`
    const { o200KBase } = load();
    await settle(); // the classes go with the exports: no instance was made yet
    const bpe = o200KBase();
    const prototype = Object.getPrototypeOf(bpe);
    let refused;
    try { new prototype.constructor(); } catch (e) { refused = e.message; }
    console.log(JSON.stringify({
      name: prototype.constructor.name,
      methods: Object.getOwnPropertyNames(prototype),
      tokens: bpe.encodeOrdinary('hello world'),
      split: [...bpe.splitByTokenOrdinaryIter('hello world')],
      refused,
    }));
  `);
  assert.deepEqual(seen, {
    name: 'CoreBPE',
    methods: ['constructor', 'decode', 'encode', 'encodeOrdinary', 'encodeWithSpecialTokens', 'specialTokens',
      'splitByToken', 'splitByTokenIter', 'splitByTokenOrdinary', 'splitByTokenOrdinaryIter'],
    tokens: [24912, 2375],
    split: ['hello', ' world'],
    refused: 'Class contains no `constructor`, can not new it!',
  });
});

test('a load whose exports are collected while its encoder is in use goes on converting', { timeout: 120_000 }, () => {
  // Each load's exports are garbage once its encoder is made; the long
  // conversions that follow collect them now and then in the middle of a call.
  const { lengths } = run(`
    const text = 'hello world, '.repeat(3000);
    function use() {
      const bpe = load().o200KBase();
      return [bpe.encodeOrdinary(text).length, bpe.splitByTokenOrdinary(text).length, bpe.decode(bpe.encodeOrdinary(text)).length].join();
    }
    const lengths = new Set();
    for (let i = 0; i < 2500; i++) lengths.add(use());
    console.log(JSON.stringify({ lengths: [...lengths] }));
  `);
  assert.equal(lengths.length, 1, lengths.join(' / '));
  assert.ok(lengths[0].endsWith(',39000'), lengths[0]);
});

test('a dropped load that made an encoder and converted long lists leaves its memory to the collector', { timeout: 120_000 }, () => {
  const { heapPerLoad, buffersPerLoad, rssPerLoad } = run(`
    const text = 'hello world, '.repeat(3000);
    function use() {
      const bpe = load().o200KBase();
      return bpe.encodeOrdinary(text).length + bpe.splitByTokenOrdinary(text).length + bpe.decode(bpe.encodeOrdinary(text)).length;
    }
    use(); use();
    await settle();
    const before = process.memoryUsage();
    const loads = 1000;
    for (let i = 0; i < loads; i++) use();
    await settle();
    const after = process.memoryUsage();
    console.log(JSON.stringify({
      heapPerLoad: (after.heapUsed - before.heapUsed) / loads,
      buffersPerLoad: (after.arrayBuffers - before.arrayBuffers) / loads,
      rssPerLoad: (after.rss - before.rss) / loads }));
  `);
  const figures = `${heapPerLoad.toFixed(0)} bytes of heap, ${buffersPerLoad.toFixed(0)} of array buffers and ` +
    `${rssPerLoad.toFixed(0)} of memory per load`;
  // Each such load kept its 64 KB scratch array of ranks, V8 kept a
  // boilerplate of its encoder class (about 7 KB of heap), and its helpers
  // kept the code V8 had optimised for them (about 3 KB).
  assert.ok(buffersPerLoad < 1024, figures);
  assert.ok(heapPerLoad < 2048, figures);
});
