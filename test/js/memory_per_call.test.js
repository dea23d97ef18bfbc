'use strict';
// The peak memory of one large encode, as a multiple of its UTF-8 input: the
// text's copy, the rank list, the merge's working memory and the result array
// must not all be at their largest at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');

// Inputs whose longest piece is short; a text that is one long piece (a run of
// one letter) peaks at the merge's working memory for that piece instead.
const CLASSES = {
  prose: 'The quick brown fox jumps over the lazy dog; it was 1234 metres away!\n',
  code: 'for (let i = 0; i < n; i++) { total += values[i] * 2; }\n',
  'CJK with punctuation': '中文字符的处理，这是一个测试。',
  'one-line JSON': '{"id":12345,"name":"widget","tags":["a","b"]},',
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

test('one encodeOrdinary peaks at no more than 6 times its UTF-8 input', { timeout: 120_000 }, () => {
  for (const [name, unit] of Object.entries(CLASSES)) {
    const { times } = peak(unit, 16);
    assert.ok(times <= 6, `${name}: the call peaked at ${times.toFixed(2)} times its input`);
  }
});
