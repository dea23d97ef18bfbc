'use strict';
// The peak memory of one large encode, as a multiple of its UTF-8 input: the
// text's copy, the rank list, the merge's working memory and the result array
// must not all be at their largest at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');

// Inputs whose longest piece is short, and inputs that are one long piece,
// where the merge's working memory for that piece comes on top of the text's
// copy and the rank list.
const CLASSES = {
  prose: 'The quick brown fox jumps over the lazy dog; it was 1234 metres away!\n',
  code: 'for (let i = 0; i < n; i++) { total += values[i] * 2; }\n',
  'CJK with punctuation': '中文字符的处理，这是一个测试。',
  'one-line JSON': '{"id":12345,"name":"widget","tags":["a","b"]},',
  'a run of one letter': 'a',
  'a run of one CJK character': '中',
  'a run of spaces': ' ',
  'a run of NUL bytes': '\0',
};

function peak(unit, megabytes) {
  const child = spawnSync(process.execPath, ['-e', `
    const bpe = require(${JSON.stringify(root)}).o200KBase();
    const unit = ${JSON.stringify(unit)};
    const text = unit.repeat(Math.floor(${megabytes} * 2 ** 20 / Buffer.byteLength(unit)));
    text.charCodeAt(0);
    bpe.encodeOrdinary('warm up');
    const before = Math.max(process.resourceUsage().maxRSS * 1024, process.memoryUsage().rss);
    const tokens = bpe.encodeOrdinary(text).length;
    const grew = process.resourceUsage().maxRSS * 1024 - before;
    console.log(JSON.stringify({ tokens, times: grew / Buffer.byteLength(text) }));
  `], { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr.slice(0, 300));
  return JSON.parse(child.stdout);
}

// The result array takes 8 bytes a token (V8 without pointer compression) at
// its making; where tokens are two bytes long (NUL bytes) that alone is 4
// times the input, so nothing beside it may hold the 4-byte rank list.
// AddressSanitizer's shadow adds an eighth to every allocation.
const SHADOW = /asan/.test(process.env.LD_PRELOAD || '') ? 1.15 : 1;

test('one encodeOrdinary peaks at no more than 6 times its UTF-8 input', { timeout: 180_000 }, () => {
  for (const [name, unit] of Object.entries(CLASSES)) {
    const megabytes = 16;
    const { times } = peak(unit, megabytes);
    const bound = SHADOW * 6;
    assert.ok(times <= bound, `${name}: the call peaked at ${times.toFixed(2)} times its input (bound ${bound.toFixed(2)})`);
  }
});
