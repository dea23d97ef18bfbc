'use strict';
// `brasswick truncate` and `brasswick chunk`, run as child processes.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');

const root = path.resolve(__dirname, '..', '..');
const bin = path.join(root, 'bin', 'brasswick.js');
const { Encoding } = require(path.join(root, 'lib', 'encoding'));

function run(args, input = '') {
  const result = spawnSync(process.execPath, [bin, ...args], { cwd: dir, input, maxBuffer: 1 << 26 });
  return { status: result.status, stdout: result.stdout.toString('utf8'), stderr: result.stderr.toString('utf8') };
}

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasswick-cli-budget-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

const SAMPLE = 'Hello, world! It\'s 2024.\r\n  Ünïcödé 中文 🙂 <|endoftext|>  \n\tend. '.repeat(20);

test('truncate writes the longest start within the budget, from a file or stdin', () => {
  fs.writeFileSync(path.join(dir, 'sample.txt'), SAMPLE);
  for (const [encoding, max, special] of [['o200k_base', 7, false], ['cl100k_base', 50, true], ['r50k_base', 1, false]]) {
    const enc = Encoding.get(encoding);
    const options = special ? { allowedSpecial: 'all' } : { disallowedSpecial: [] };
    const want = enc.truncate(SAMPLE, max, options);
    const args = ['truncate', '--max', String(max), '--encoding', encoding, ...(special ? ['--special'] : [])];
    const fromFile = run([...args, 'sample.txt']);
    assert.equal(fromFile.status, 0, fromFile.stderr);
    assert.equal(fromFile.stdout, want);
    assert.equal(run(args, SAMPLE).stdout, want);
  }
  assert.equal(run(['truncate', '--max', '0'], SAMPLE).stdout, '');
});

test('chunk lists byte offsets, own counts and texts that cover the input', () => {
  const enc = Encoding.get('o200k_base');
  const bytes = Buffer.from(SAMPLE);
  for (const overlap of [0, 3]) {
    const got = run(['chunk', '--max', '20', '--overlap', String(overlap), '--json'], SAMPLE);
    assert.equal(got.status, 0, got.stderr);
    const chunks = got.stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
    assert.deepEqual(chunks.map((c) => c.tokens), enc.chunks(SAMPLE, { maxTokens: 20, overlap, disallowedSpecial: [] }).map((c) => c.tokens));
    assert.equal(chunks.at(-1).end, bytes.length);
    for (const c of chunks) {
      assert.equal(bytes.subarray(c.start, c.end).toString(), c.text);
      assert.ok(c.tokens <= 20);
    }
    const plain = run(['chunk', '--max', '20', '--overlap', String(overlap)], SAMPLE).stdout.trimEnd().split('\n');
    assert.deepEqual(plain, chunks.map((c) => `${c.start} ${c.end} ${c.tokens} ${JSON.stringify(c.text)}`));
  }
});

test('budget options are checked, with the usual exit codes', () => {
  const cases = [
    [['truncate'], 2, /--max N is required/],
    [['truncate', '--max', '-1'], 2, /--max/],
    [['truncate', '--max', '1.5'], 2, /--max must be an integer/],
    [['chunk', '--max', '0'], 2, /at least 1/],
    [['chunk', '--max', '4', '--overlap', '4'], 2, /less than --max/],
    [['truncate', '--max', '3', '--overlap', '1'], 2, /--overlap does not apply to truncate/],
    [['count', '--max', '3'], 2, /--max does not apply to count/],
    [['truncate', '--max', '3', 'missing.txt'], 1, /cannot read missing.txt/],
    [['chunk', '--max', '1', '--encoding', 'cl100k_base'], 1, /cannot hold/],
  ];
  for (const [args, status, message] of cases) {
    const got = run(args, '🙂');
    assert.equal(got.status, status, `${args.join(' ')}: ${got.stderr}`);
    assert.match(got.stderr, message);
  }
});
