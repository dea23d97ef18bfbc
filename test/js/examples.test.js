'use strict';
// Every script in examples/ runs and prints what the module says.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');

const root = path.resolve(__dirname, '..', '..');
const brasswick = require(root);

function example(name, args, input = '') {
  const result = spawnSync(process.execPath, [path.join(root, 'examples', name), ...args], {
    cwd: dir, input, encoding: 'utf8', maxBuffer: 1 << 26,
  });
  return result;
}

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasswick-examples-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('every example has a test', () => {
  const scripts = fs.readdirSync(path.join(root, 'examples')).filter((f) => f.endsWith('.js')).sort();
  assert.deepEqual(scripts, ['chat_budget.js', 'stream_tokens.js', 'truncate.js']);
});

test('chat_budget prints the cost of the conversation and what is left', () => {
  for (const model of ['gpt-4o', 'gpt-4', 'gpt-3.5-turbo']) {
    const got = example('chat_budget.js', [model]);
    assert.equal(got.status, 0, got.stderr);
    const field = (label) => Number(new RegExp(`^${label}:\\s+(\\d+)$`, 'm').exec(got.stdout)[1]);
    const prompt = field('prompt tokens');
    assert.equal(field('context size'), brasswick.getContextSize(model));
    assert.equal(field('left for reply'), brasswick.getContextSize(model) - prompt);
    assert.equal(field('max_tokens'), Math.min(1024, field('left for reply')));
    assert.ok(prompt > 20 && prompt < 100, String(prompt));
  }
  const old = example('chat_budget.js', ['text-davinci-003']);
  assert.equal(old.status, 1);
  assert.match(old.stderr, /Chat completion is only supported chat models/);
  assert.equal(example('chat_budget.js', ['no-such-model']).status, 2);
});

test('truncate keeps at most N tokens and never splits a character', () => {
  const bpe = brasswick.getBpeFromModel('gpt-4o');
  const text = 'Tokens are cut here: 🙂𠜎 中文字符 𝔘 and then some more words.\n';
  const total = bpe.encodeOrdinary(text).length;
  for (let n = 0; n <= total + 1; n += 1) {
    const got = example('truncate.js', [String(n)], text);
    assert.equal(got.status, 0, got.stderr);
    assert.ok(text.startsWith(got.stdout), `${n}: ${JSON.stringify(got.stdout)}`);
    assert.ok(!got.stdout.includes('\uFFFD'));
    const kept = Number(new RegExp(`^kept (\\d+) of ${total} tokens$`, 'm').exec(got.stderr)[1]);
    // Only the tokens of a character cut in two are dropped.
    assert.ok(kept <= n && kept >= Math.min(n, total) - 3, `${n}: kept ${kept}`);
    const ids = bpe.encodeOrdinary(text);
    assert.equal(got.stdout, bpe.decode(ids.slice(0, kept)));
    if (kept < Math.min(n, total)) assert.throws(() => bpe.decode(ids.slice(0, kept + 1)), /valid UTF-8/);
  }
  fs.writeFileSync(path.join(dir, 'in.txt'), text);
  const fromFile = example('truncate.js', ['3', 'in.txt', 'gpt-4']);
  assert.equal(fromFile.stdout, brasswick.cl100KBase().decode(brasswick.cl100KBase().encodeOrdinary(text).slice(0, 3)));
  assert.equal(example('truncate.js', ['many']).status, 2);
});

test('stream_tokens counts a file of several segments exactly', () => {
  const line = 'The quick brown fox jumps over the lazy dog; 12345 ünïcode 中文 🙂\n';
  const text = line.repeat(Math.ceil((3 << 20) / line.length));
  fs.writeFileSync(path.join(dir, 'big.txt'), text);
  const bpe = brasswick.getBpeFromModel('gpt-4o');
  const got = example('stream_tokens.js', ['big.txt']);
  assert.equal(got.status, 0, got.stderr);
  const [first, ...top] = got.stdout.trimEnd().split('\n');
  assert.equal(first, `${bpe.encodeOrdinary(text).length} tokens`);
  assert.equal(top.length, 10);
  const perLine = new Map();
  for (const id of bpe.encodeOrdinary(line)) perLine.set(id, (perLine.get(id) ?? 0) + 1);
  const repeats = text.length / line.length;
  for (const row of top) {
    const [, n, id, label] = /^\s*(\d+)\s{2}\s*(\d+)\s{2}(.*)$/.exec(row);
    assert.equal(Number(n), perLine.get(Number(id)) * repeats, row);
    let whole = null;
    try {
      whole = bpe.decode([Number(id)]);
    } catch {}
    assert.equal(label, whole === null ? '(part of a character)' : JSON.stringify(whole), row);
  }
  // Tokens that are parts of one character keep their own rows.
  const cjk = '中文字符 '.repeat(1 << 16);
  fs.writeFileSync(path.join(dir, 'cjk.txt'), cjk);
  const rows = example('stream_tokens.js', ['cjk.txt']).stdout.trimEnd().split('\n').slice(1);
  assert.equal(new Set(rows.map((row) => row.trim().split(/\s+/)[1])).size, rows.length);
  assert.equal(example('stream_tokens.js', []).status, 2);
});
