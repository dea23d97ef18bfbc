'use strict';
// brasswick/encoding off the main thread: async calls and batches give the
// synchronous results, cancel, reject bad arguments, and run in workers.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const ENTRY = path.resolve(__dirname, '..', '..', 'lib', 'encoding');
const { Encoding } = require(ENTRY);

// Lengths from empty to tens of kilobytes, several scripts, specials.
function documents(count) {
  const words = ['token', 'naïve', '東京', 'Ελλάδα', '🙂', 'x=1;', '\n\n', '  ', 'https://example.com/a?b=c', '<|endoftext|>'];
  const docs = [];
  let seed = 7;
  for (let i = 0; i < count; i++) {
    const parts = [];
    const length = i % 17 === 0 ? 0 : (i * 7919) % 3000;
    for (let j = 0; j < length; j++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      parts.push(words[seed % words.length]);
    }
    docs.push(parts.join(i % 3 ? ' ' : ''));
  }
  return docs;
}

const OPTIONS = [{ allowedSpecial: 'all' }, { disallowedSpecial: [] }];

test('async calls resolve to the synchronous results', async () => {
  const docs = documents(40);
  for (const name of Encoding.names) {
    const enc = Encoding.get(name);
    for (const options of OPTIONS) {
      for (const text of docs.slice(0, 12)) {
        const ranks = enc.encode(text, options);
        assert.deepEqual(await enc.encodeAsync(text, options), ranks);
        assert.equal(await enc.countAsync(Buffer.from(text), options), ranks.length);
        assert.equal(await enc.decodeAsync(ranks), enc.decode(ranks));
      }
    }
  }
  const enc = Encoding.get('cl100k_base');
  await assert.rejects(enc.decodeAsync([76460]), { code: 'InvalidUtf8' });
  assert.equal(await enc.decodeAsync([76460], { lossy: true }), '\ufffd');
  await assert.rejects(enc.decodeAsync([100300]), { code: 'UnknownToken' });
  await assert.rejects(enc.encodeAsync('<|endoftext|>'), { code: 'DisallowedSpecialToken', offset: 0 });
});

test('batches give the synchronous results in input order at every thread count', async () => {
  const docs = documents(300);
  const mixed = docs.map((d, i) => (i % 2 ? Buffer.from(d) : d));
  for (const name of ['cl100k_base', 'o200k_base', 'r50k_base']) {
    const enc = Encoding.get(name);
    for (const options of OPTIONS) {
      const ranks = docs.map((d) => enc.encode(d, options));
      const counts = Uint32Array.from(ranks, (r) => r.length);
      for (const threads of [1, 2, 5, 64]) {
        assert.deepEqual(enc.countBatch(mixed, { ...options, threads }), counts, `${name} ${threads}`);
        assert.deepEqual(enc.encodeBatch(mixed, { ...options, threads }), ranks, `${name} ${threads}`);
        assert.deepEqual(await enc.countBatchAsync(mixed, { ...options, threads }), counts);
        assert.deepEqual(await enc.encodeBatchAsync(mixed, { ...options, threads }), ranks);
      }
    }
  }
  const enc = Encoding.get('o200k_base');
  assert.deepEqual(enc.countBatch([]), new Uint32Array(0));
  assert.deepEqual(await enc.encodeBatchAsync([]), []);
});

test('a batch reports the first failing text in input order, whichever thread meets it', async () => {
  const enc = Encoding.get('cl100k_base');
  const docs = documents(200).map((d) => d.replaceAll('<|endoftext|>', ''));
  docs[150] = 'late <|endoftext|>';
  docs[37] = Buffer.from([0x61, 0xc3]);
  docs[90] = 'early <|fim_prefix|>';
  for (const threads of [1, 3, 16]) {
    const check = (error) => error.index === 37 && error.code === 'InvalidUtf8' && error.message.startsWith('texts[37]: ');
    assert.throws(() => enc.countBatch(docs, { threads }), check);
    assert.throws(() => enc.encodeBatch(docs, { threads }), check);
    await assert.rejects(enc.countBatchAsync(docs, { threads }), check);
  }
  docs[37] = 'fine';
  assert.throws(() => enc.countBatch(docs, { threads: 4 }), { index: 90, code: 'DisallowedSpecialToken', offset: 6 });
  assert.equal(enc.countBatch(docs, { threads: 4, lossy: true, disallowedSpecial: [] }).length, 200);
});

test('an abort rejects with the signal\'s reason, and stops the work', async () => {
  const enc = Encoding.get('o200k_base');
  const aborted = AbortSignal.abort();
  for (const call of [() => enc.encodeAsync('x', { signal: aborted }), () => enc.countAsync('x', { signal: aborted }),
    () => enc.decodeAsync([1], { signal: aborted }), () => enc.countBatchAsync(['x'], { signal: aborted }),
    () => enc.encodeBatchAsync(['x'], { signal: aborted })]) {
    await assert.rejects(call(), (error) => error === aborted.reason);
  }
  const controller = new AbortController();
  const pending = enc.countAsync('abc '.repeat(1e5), { signal: controller.signal });
  controller.abort(new Error('changed my mind'));
  await assert.rejects(pending, { message: 'changed my mind' });
  // A signal that never fires leaves the result alone.
  assert.equal(await enc.countAsync('hello world', { signal: new AbortController().signal }), 2);

  // With one pool thread, a cancelled long encode frees it for the next job
  // long before the encode could have finished.
  const script = `
    const { Encoding } = require(${JSON.stringify(ENTRY)});
    const enc = Encoding.get('o200k_base');
    const text = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(4e5);
    (async () => {
      let t0 = performance.now();
      await enc.countAsync(text);
      const full = performance.now() - t0;
      const controller = new AbortController();
      const first = enc.encodeAsync(text, { signal: controller.signal }).catch((e) => e.name);
      const second = enc.countAsync('after');
      t0 = performance.now();
      controller.abort();
      await second;
      console.log(JSON.stringify({ full, next: performance.now() - t0, first: await first }));
    })();`;
  const result = spawnSync(process.execPath, ['-e', script], { env: { ...process.env, UV_THREADPOOL_SIZE: '1' }, encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const { full, next, first } = JSON.parse(result.stdout);
  assert.equal(first, 'AbortError');
  assert.ok(next < full / 4, `the next job waited ${next.toFixed(1)} ms; a whole encode takes ${full.toFixed(1)} ms`);
});

test('bad arguments of async calls reject, and of batches throw, naming the argument', async () => {
  const enc = Encoding.get('cl100k_base');
  const rejected = [
    [() => enc.encodeAsync(1), TypeError, '"text"'],
    [() => enc.countAsync('x', { signal: {} }), TypeError, '"options.signal"'],
    [() => enc.countAsync('x', { allowedSpecial: ['<|nope|>'] }), RangeError, '"allowedSpecial"'],
    [() => enc.decodeAsync([0.5]), RangeError, '"tokens[0]"'],
    [() => enc.countBatchAsync('x'), TypeError, '"texts"'],
    [() => enc.encodeBatchAsync(['x'], { threads: 0 }), RangeError, '"options.threads"'],
  ];
  for (const [call, type, name] of rejected) {
    const promise = call();
    assert.ok(promise instanceof Promise);
    await assert.rejects(promise, (error) => error.constructor === type && error.message.includes(name));
  }
  const thrown = [
    [() => enc.countBatch('abc'), TypeError, '"texts"'],
    [() => enc.countBatch(['a', 5]), TypeError, '"texts[1]"'],
    [() => enc.encodeBatch(['a'], { threads: 1.5 }), RangeError, '"options.threads"'],
    [() => enc.encodeBatch(['a'], { threads: '2' }), TypeError, '"options.threads"'],
    [() => enc.countBatch(['a'], { threads: -1 }), RangeError, '"options.threads"'],
  ];
  for (const [call, type, name] of thrown) {
    assert.throws(call, (error) => error.constructor === type && error.message.includes(name));
  }
});

test('a text changed by a getter while the batch is read is read once, as first seen', () => {
  const enc = Encoding.get('cl100k_base');
  const texts = ['hello world', 'second'];
  let reads = 0;
  Object.defineProperty(texts, 1, { get: () => (++reads === 1 ? 'second' : 5), enumerable: true });
  assert.deepEqual(enc.countBatch(texts, { threads: 2 }), Uint32Array.of(2, 1));
  assert.equal(reads, 1);
});

test('worker threads use the entry at the same time with the same results', async () => {
  const docs = documents(60);
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { Encoding } = require(workerData.entry);
    (async () => {
      const out = [];
      for (const name of ['cl100k_base', 'o200k_base']) {
        const enc = Encoding.get(name);
        const counts = enc.countBatch(workerData.docs, { threads: 2, disallowedSpecial: [] });
        const ranks = await Promise.all(workerData.docs.map((d) => enc.encodeAsync(d, { allowedSpecial: 'all' })));
        out.push({ counts: [...counts], ranks: ranks.map((r) => [...r]), decoded: ranks.map((r) => enc.decode(r)) });
      }
      parentPort.postMessage(out);
    })();`;
  const expected = ['cl100k_base', 'o200k_base'].map((name) => {
    const enc = Encoding.get(name);
    const ranks = docs.map((d) => enc.encode(d, { allowedSpecial: 'all' }));
    return { counts: docs.map((d) => enc.count(d, { disallowedSpecial: [] })), ranks: ranks.map((r) => [...r]),
      decoded: ranks.map((r) => enc.decode(r)) };
  });
  const run = () => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { entry: ENTRY, docs } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const results = await Promise.all([run(), run(), run(), run()]);
  for (const result of results) assert.deepEqual(result, expected);
});
