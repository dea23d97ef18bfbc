'use strict';
// The peak memory of one large encode, as a multiple of its UTF-8 input: the
// text's copy, the rank list, the merge's working memory and the result array
// must not all be at their largest at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');

// Inputs whose longest piece is short; inputs that are one long piece, where
// the merge's working memory for that piece comes on top of the text's copy
// and the rank list; and one-piece inputs of letters drawn at random, whose
// pairs have hundreds of ranks (too many for the merge's compact layout) and
// whose tokens are short.
const CLASSES = {
  prose: 'The quick brown fox jumps over the lazy dog; it was 1234 metres away!\n',
  code: 'for (let i = 0; i < n; i++) { total += values[i] * 2; }\n',
  'CJK with punctuation': '中文字符的处理，这是一个测试。',
  'one-line JSON': '{"id":12345,"name":"widget","tags":["a","b"]},',
  'a run of one letter': 'a',
  'a run of one CJK character': '中',
  'a run of spaces': ' ',
  'a run of NUL bytes': '\0',
  'random letters a to h': { random: 'abcdefgh' },
  'random letters a to z': { random: 'abcdefghijklmnopqrstuvwxyz' },
  'random CJK letters': { random: '的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与' },
};

// Peak resident memory from just before the call, where Linux can reset the
// high-water mark (the text's making leaves garbage behind); else the growth
// of the process's peak.
function peak(input, megabytes) {
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', `
    const fs = require('node:fs');
    const bpe = require(${JSON.stringify(root)}).o200KBase();
    const input = ${JSON.stringify(input)};
    const bytes = ${megabytes} * 2 ** 20;
    let text;
    if (typeof input === 'string') {
      text = input.repeat(Math.floor(bytes / Buffer.byteLength(input)));
    } else {
      let seed = 7;
      const letters = [...input.random].map((letter) => Buffer.from(letter));
      const width = letters[0].length;
      let buffer = Buffer.alloc(Math.floor(bytes / width) * width);
      for (let at = 0; at < buffer.length; at += width) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        letters[Math.floor((seed / 2 ** 32) * letters.length)].copy(buffer, at);
      }
      text = buffer.toString('utf8');
      buffer = null;
    }
    text.charCodeAt(0);
    bpe.encodeOrdinary('warm up');
    global.gc();
    const status = (key) => Number(fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp(key + ':\\\\s+(\\\\d+)'))[1]) * 1024;
    let before;
    let after;
    try {
      fs.writeFileSync('/proc/self/clear_refs', '5');
      before = status('VmRSS');
      after = () => status('VmHWM');
    } catch {
      before = Math.max(process.resourceUsage().maxRSS * 1024, process.memoryUsage().rss);
      after = () => process.resourceUsage().maxRSS * 1024;
    }
    const tokens = bpe.encodeOrdinary(text).length;
    console.log(JSON.stringify({ tokens, times: (after() - before) / Buffer.byteLength(text) }));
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
  for (const [name, input] of Object.entries(CLASSES)) {
    const { times } = peak(input, 16);
    const bound = SHADOW * 6;
    assert.ok(times <= bound, `${name}: the call peaked at ${times.toFixed(2)} times its input (bound ${bound.toFixed(2)})`);
  }
});
