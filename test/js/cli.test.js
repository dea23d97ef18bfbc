'use strict';
// The `brasswick` command, run as a child process on small fixtures.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');

const root = path.resolve(__dirname, '..', '..');
const bin = path.join(root, 'bin', 'brasswick.js');
const brasswick = require(root);
const { SEGMENT_BYTES } = require(path.join(root, 'lib', 'cli', 'input.js'));
const { CutScanner } = require(path.join(root, 'lib', 'cli', 'cuts.js'));

const ENCODINGS = ['r50k_base', 'p50k_base', 'p50k_edit', 'cl100k_base', 'o200k_base'];
const BUILDERS = {
  r50k_base: brasswick.r50KBase,
  p50k_base: brasswick.p50KBase,
  p50k_edit: brasswick.p50KEdit,
  cl100k_base: brasswick.cl100KBase,
  o200k_base: brasswick.o200KBase,
};
const encoders = {};
const encoder = (name) => (encoders[name] ??= BUILDERS[name]());

function run(args, { input, cwd } = {}) {
  const result = spawnSync(process.execPath, [bin, ...args], {
    cwd: cwd ?? dir, input: input ?? '', maxBuffer: 1 << 28,
  });
  return { status: result.status, stdout: result.stdout.toString('utf8'), stderr: result.stderr.toString('utf8'), raw: result.stdout };
}

let dir;
const file = (name, content) => {
  fs.writeFileSync(path.join(dir, name), content);
  return name;
};

const SAMPLE = 'Hello, world! It\'s 2024 and we\'re counting tokens.\r\n  Ünïcödé 中文 🙂 <|endoftext|>  \n\tend';

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasswick-cli-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

describe('count', () => {
  test('counts a file, stdin and several files with a total', () => {
    file('a.txt', SAMPLE);
    file('b.txt', 'one two three');
    const bpe = encoder('o200k_base');
    const a = bpe.encodeOrdinary(SAMPLE).length;
    const b = bpe.encodeOrdinary('one two three').length;
    const cases = [
      [['count', 'a.txt'], '', `${a} a.txt\n`],
      [['count'], SAMPLE, `${a}\n`],
      [['count', '-'], SAMPLE, `${a} -\n`],
      [['count', 'a.txt', 'b.txt'], '', `${a} a.txt\n${b} b.txt\n${a + b} total\n`],
      [['count', 'a.txt', '-'], 'one two three', `${a} a.txt\n${b} -\n${a + b} total\n`],
      [['count', 'empty.txt'], '', '0 empty.txt\n'],
    ];
    file('empty.txt', '');
    for (const [args, input, want] of cases) {
      const got = run(args, { input });
      assert.equal(got.stderr, '', args.join(' '));
      assert.equal(got.status, 0, args.join(' '));
      assert.equal(got.stdout, want, args.join(' '));
    }
  });

  test('uses the encoding of --model or --encoding, o200k_base by default', () => {
    const cases = [
      [[], 'o200k_base'],
      [['--model', 'gpt-4'], 'cl100k_base'],
      [['-m', 'text-davinci-003'], 'p50k_base'],
      [['--model', 'gpt2'], 'r50k_base'],
      [['--model', 'code-davinci-edit-001'], 'p50k_edit'],
      ...ENCODINGS.map((name) => [['--encoding', name], name]),
      [['-e', 'cl100k_base'], 'cl100k_base'],
    ];
    for (const [args, encoding] of cases) {
      const got = run(['count', '--json', ...args], { input: SAMPLE });
      assert.equal(got.status, 0, got.stderr);
      const report = JSON.parse(got.stdout);
      assert.equal(report.encoding, encoding, args.join(' '));
      assert.equal(report.total, encoder(encoding).encodeOrdinary(SAMPLE).length, args.join(' '));
    }
  });

  test('special-token texts are ordinary text unless --special is given', () => {
    const text = `a${brasswick.END_OF_TEXT}b${brasswick.END_OF_PROMPT}`;
    for (const encoding of ['r50k_base', 'cl100k_base', 'o200k_base']) {
      const bpe = encoder(encoding);
      const plain = run(['count', '-e', encoding], { input: text });
      const special = run(['count', '-e', encoding, '--special'], { input: text });
      assert.equal(plain.stdout, `${bpe.encodeOrdinary(text).length}\n`);
      assert.equal(special.stdout, `${bpe.encodeWithSpecialTokens(text).length}\n`);
      assert.notEqual(plain.stdout, special.stdout);
    }
  });

  test('--json reports each input, the total and the budget', () => {
    file('j.txt', SAMPLE);
    const got = run(['count', '--json', '--model', 'gpt-4', '--budget', 'j.txt', '-'], { input: 'hi' });
    assert.equal(got.status, 0, got.stderr);
    const cl100k = encoder('cl100k_base');
    const tokens = cl100k.encodeOrdinary(SAMPLE).length;
    assert.deepEqual(JSON.parse(got.stdout), {
      encoding: 'cl100k_base',
      model: 'gpt-4',
      special: false,
      contextSize: 8192,
      inputs: [
        { name: 'j.txt', bytes: Buffer.byteLength(SAMPLE), tokens, budget: brasswick.getCompletionMaxTokens('gpt-4', SAMPLE) },
        { name: '-', bytes: 2, tokens: 1, budget: brasswick.getCompletionMaxTokens('gpt-4', 'hi') },
      ],
      total: tokens + 1,
    });
  });

  test('--budget is what getCompletionMaxTokens leaves for the model', () => {
    const long = 'word '.repeat(5000);
    const cases = [
      ['gpt-4', SAMPLE],
      ['gpt-4o', SAMPLE],
      ['text-davinci-003', ''],
      ['gpt2', 'hello'],
      ['davinci', long], // more tokens than the context: 0, not negative
    ];
    for (const [model, prompt] of cases) {
      for (const special of [[], ['--special']]) {
        const got = run(['count', '--json', '--budget', '--model', model, ...special], { input: prompt });
        assert.equal(got.status, 0, got.stderr);
        const want = brasswick.getCompletionMaxTokens(model, prompt);
        assert.equal(JSON.parse(got.stdout).inputs[0].budget, want, `${model} ${special}`);
      }
    }
    const text = run(['count', '--budget', '--model', 'gpt-4'], { input: 'hello' });
    assert.equal(text.stdout, `1 (${8192 - 1} of 8192 left for a completion)\n`);
  });

  test('a file with a byte order mark counts the mark as text', () => {
    file('bom.txt', '\uFEFFhello');
    const got = run(['count', 'bom.txt']);
    assert.equal(got.stdout, `${encoder('o200k_base').encodeOrdinary('\uFEFFhello').length} bom.txt\n`);
  });
});

describe('encode, decode and split', () => {
  const texts = [SAMPLE, '', '\uFEFF starts with a mark', 'a'.repeat(1000), '中文🙂\r\n'];

  test('encode prints the ids as a JSON array and decode gives the text back byte for byte', () => {
    for (const encoding of ENCODINGS) {
      const bpe = encoder(encoding);
      for (const text of texts) {
        const encoded = run(['encode', '-e', encoding], { input: text });
        assert.equal(encoded.status, 0, encoded.stderr);
        assert.deepEqual(JSON.parse(encoded.stdout), bpe.encodeOrdinary(text), `${encoding} ${JSON.stringify(text)}`);
        const decoded = run(['decode', '-e', encoding], { input: encoded.stdout });
        assert.equal(decoded.status, 0, decoded.stderr);
        assert.deepEqual(decoded.raw, Buffer.from(text, 'utf8'), `${encoding} ${JSON.stringify(text)}`);
      }
    }
  });

  test('encode --special encodes special tokens as their ids', () => {
    const got = run(['encode', '--special', '-e', 'cl100k_base'], { input: `x${brasswick.END_OF_TEXT}` });
    assert.deepEqual(JSON.parse(got.stdout), encoder('cl100k_base').encodeWithSpecialTokens(`x${brasswick.END_OF_TEXT}`));
    assert.equal(JSON.parse(got.stdout).at(-1), 100257);
  });

  test('decode reads ids as a JSON array or separated by white space', () => {
    const bpe = encoder('o200k_base');
    const ids = bpe.encodeOrdinary('hello world, again');
    const cases = [
      JSON.stringify(ids),
      ` ${JSON.stringify(ids, null, 2)}\n`,
      ids.join(' '),
      `${ids.join('\n')}\n`,
      ids.join('\t  \r\n'),
    ];
    for (const input of cases) {
      const got = run(['decode'], { input });
      assert.equal(got.status, 0, got.stderr);
      assert.equal(got.stdout, 'hello world, again', JSON.stringify(input));
    }
    assert.equal(run(['decode'], { input: '[]' }).stdout, '');
    assert.equal(run(['decode'], { input: '' }).stdout, '');
  });

  test('split prints each token string JSON-quoted on its own line', () => {
    for (const [args, useSpecial] of [[[], false], [['--special'], true]]) {
      const bpe = encoder('o200k_base');
      const got = run(['split', ...args], { input: SAMPLE });
      assert.equal(got.status, 0, got.stderr);
      const lines = got.stdout.split('\n');
      assert.equal(lines.pop(), '');
      assert.deepEqual(lines.map((line) => JSON.parse(line)), bpe.splitByToken(SAMPLE, useSpecial));
      assert.ok(lines.every((line) => !/[\r\t]/.test(line)));
    }
    assert.equal(run(['split'], { input: '' }).stdout, '');
  });
});

describe('failures', () => {
  test('input that is not valid UTF-8 names the file and the byte offset, exit 1', () => {
    const cases = [
      [Buffer.from([0x61, 0x62, 0xff, 0x63]), 2], // a byte that never occurs
      [Buffer.from([0x61, 0xc0, 0xaf]), 1], // overlong
      [Buffer.from([0xed, 0xa0, 0x80]), 0], // surrogate
      [Buffer.from([0x61, 0x62, 0xf4, 0x90, 0x80, 0x80]), 2], // beyond U+10FFFF
      [Buffer.from([0x61, 0xe2, 0x82]), 1], // cut off by the end
      [Buffer.from([0x61, 0xe2, 0x28, 0xa1]), 1], // continuation missing
      [Buffer.concat([Buffer.alloc((1 << 20) - 1, 0x61), Buffer.from([0xe2, 0x82, 0x41])]), (1 << 20) - 1],
      [Buffer.concat([Buffer.alloc((1 << 20) + 5, 0x61), Buffer.from([0x80])]), (1 << 20) + 5],
    ];
    for (const [bytes, offset] of cases) {
      file('bad.txt', bytes);
      for (const command of ['count', 'encode', 'split', 'decode']) {
        const got = run([command, 'bad.txt']);
        assert.equal(got.status, 1, `${command} ${offset}`);
        assert.match(got.stderr, new RegExp(`^brasswick: bad\\.txt: invalid UTF-8 at byte offset ${offset} `), command);
      }
      const piped = run(['count'], { input: bytes });
      assert.equal(piped.status, 1);
      assert.match(piped.stderr, new RegExp(`stdin: invalid UTF-8 at byte offset ${offset} `));
    }
  });

  test('--lossy counts invalid bytes as U+FFFD', () => {
    const bytes = Buffer.from([0x61, 0xff, 0x62, 0xe2, 0x82]);
    file('lossy.txt', bytes);
    const text = new TextDecoder().decode(bytes);
    const got = run(['count', '--lossy', 'lossy.txt']);
    assert.equal(got.status, 0, got.stderr);
    assert.equal(got.stdout, `${encoder('o200k_base').encodeOrdinary(text).length} lossy.txt\n`);
    const split = run(['split', '--lossy', 'lossy.txt']);
    assert.deepEqual(split.stdout.trim().split('\n').map((l) => JSON.parse(l)).join(''), 'a\uFFFDb\uFFFD');
  });

  test('a wrong command line exits 2 with one line naming the problem', () => {
    const valid = 'valid encodings: r50k_base, p50k_base, p50k_edit, cl100k_base, o200k_base';
    const cases = [
      [['count', '--model', 'no-such-model'], `unknown model "no-such-model"; ${valid}`],
      [['count', '--model', 'GPT-4'], 'unknown model "GPT-4"'],
      [['encode', '--encoding', 'cl200k_base'], `unknown encoding "cl200k_base"; ${valid}`],
      [['count', '--encoding', 'constructor'], 'unknown encoding "constructor"'],
      [['count', '--model', 'gpt-4', '--encoding', 'r50k_base'], 'not both'],
      [['count', '--budget'], '--budget needs --model'],
      [['encode', '--json'], '--json does not apply to encode'],
      [['decode', '--special'], '--special does not apply to decode'],
      [['encode', 'a', 'b'], 'encode reads one input at most'],
      [['count', '--nope'], "Unknown option '--nope'"],
      [['count', '--model'], "Option '-m, --model <value>' argument missing"],
      [['frobnicate'], 'unknown command "frobnicate"'],
      [[], 'no command given'],
    ];
    for (const [args, message] of cases) {
      const got = run(args, { input: 'x' });
      assert.equal(got.status, 2, args.join(' '));
      assert.equal(got.stdout, '', args.join(' '));
      assert.ok(got.stderr.startsWith('brasswick: ') && got.stderr.includes(message), `${args.join(' ')}: ${got.stderr}`);
      assert.equal(got.stderr.trimEnd().split('\n').length, 1, got.stderr);
    }
  });

  test('unreadable inputs and undecodable ids exit 1 with a message', () => {
    fs.mkdirSync(path.join(dir, 'folder'), { recursive: true });
    const cases = [
      [['count', 'missing.txt'], '', 'cannot read missing.txt: ENOENT'],
      [['count', 'folder'], '', 'cannot read folder: it is a directory'],
      [['decode'], '[4294967295]', 'cannot decode: Invalid token for decoding: 4294967295'],
      [['decode', '-e', 'r50k_base'], '50257', 'cannot decode: Invalid token for decoding: 50257'],
      [['decode'], JSON.stringify(encoder('o200k_base').encodeOrdinary('𠜎').slice(0, 1)),
        'cannot decode: Unable to decode into a valid UTF-8 string: '],
      [['decode'], '1 2 three', 'stdin: "three" is not a token id'],
      [['decode'], '[1, -2]', 'stdin: -2 is not a token id'],
      [['decode'], '[1.5]', 'stdin: 1.5 is not a token id'],
      [['decode'], '["1"]', 'stdin: "1" is not a token id'],
      [['decode'], '4294967296', 'stdin: 4294967296 is not a token id'],
      [['decode'], '[1, 2', 'stdin: not a JSON array of token ids'],
    ];
    for (const [args, input, message] of cases) {
      const got = run(args, { input });
      assert.equal(got.status, 1, args.join(' '));
      assert.ok(got.stderr.startsWith(`brasswick: ${message}`), `${args.join(' ')}: ${got.stderr}`);
      assert.ok(!/\n\s+at /.test(got.stderr), 'no stack trace');
    }
  });
});

describe('decode --lossy', () => {
  test('replaces invalid UTF-8 of the joined bytes with U+FFFD; without it the ids are refused', () => {
    const bpe = encoder('o200k_base');
    const [first] = bpe.encodeOrdinary('𒀱'); // the first of its tokens holds part of the character
    assert.throws(() => bpe.decode([first]));
    const ids = JSON.stringify([...bpe.encodeOrdinary('ok '), first, ...bpe.encodeOrdinary(' end')]);
    const strict = run(['decode'], { input: ids });
    assert.equal(strict.status, 1);
    assert.match(strict.stderr, /^brasswick: cannot decode: Unable to decode into a valid UTF-8 string/);
    const lossy = run(['decode', '--lossy'], { input: ids });
    assert.equal(lossy.status, 0, lossy.stderr);
    assert.equal(lossy.stdout, `ok ${'\ufffd'.repeat(lossy.stdout.length - 7)} end`);
    assert.ok(lossy.stdout.length > 7);
  });
});

describe('help and version', () => {
  test('--help describes the commands and the default encoding, --version the package', () => {
    const help = run(['--help']);
    assert.equal(help.status, 0);
    for (const word of ['count', 'encode', 'decode', 'split', '--model', '--encoding', '--special', '--budget',
      '--json', '--lossy', 'default when neither', 'o200k_base']) {
      assert.ok(help.stdout.includes(word), word);
    }
    assert.equal(run(['count', '-h']).stdout, help.stdout);
    const { version } = require(path.join(root, 'package.json'));
    assert.equal(run(['--version']).stdout, `brasswick ${version}\n`);
  });
});

describe('large inputs', () => {
  // Words, numbers, contractions, white space runs, line ends, scripts
  // without spaces, punctuation of several scripts, JSON, base64, control
  // bytes and special-token texts, in a fixed pseudo-random order.
  const PARTS = ['the', ' quick', ' Brown', 'FOX', "'s", "'LL", ' 12345', '67', '  ', '\n', '\r\n', '\n\n  ',
    ' \t', '中文字符', '🙂', 'ä', ' naïve', ',', '!!', ' /', '//', '<|endoftext|>', '<|fim_prefix|>', 'x ', ' ', 'é',
    '，', '。', '「', 'ที่', '\u0301', '"key":', '{"a":[1,', 'dGhlIHF1aWNr+/', '==', '\0', '\u0007', '_', '|', '<|', '|>',
    'endoftext', 'ǅ', 'ǈx', '\u00a0', '\u3000', '’', '-', '\u2028'];
  function corpus(length, seed) {
    let state = seed;
    const out = [];
    let size = 0;
    while (size < length) {
      state = (state * 1103515245 + 12345) >>> 0;
      const part = PARTS[(state >>> 8) % PARTS.length];
      out.push(part);
      size += part.length;
    }
    return out.join('');
  }

  test('every cut the scanner finds keeps the tokens of the whole text', () => {
    for (const encoding of ENCODINGS) {
      const bpe = encoder(encoding);
      const scanner = new CutScanner(bpe.specialTokens());
      let cuts = 0;
      for (let seed = 1; seed <= 60; seed += 1) {
        const bytes = Buffer.from(corpus(60, seed));
        const whole = bpe.encodeWithSpecialTokens(bytes.toString());
        const ordinary = bpe.encodeOrdinary(bytes.toString());
        for (let i = 1; i < bytes.length; i += 1) {
          if (scanner.lastCut(bytes, i, i + 1) !== i) continue;
          cuts += 1;
          const [left, right] = [bytes.subarray(0, i).toString(), bytes.subarray(i).toString()];
          const where = `${encoding}: ${JSON.stringify(left)} | ${JSON.stringify(right)}`;
          assert.deepEqual([...bpe.encodeWithSpecialTokens(left), ...bpe.encodeWithSpecialTokens(right)], whole, where);
          assert.deepEqual([...bpe.encodeOrdinary(left), ...bpe.encodeOrdinary(right)], ordinary, where);
        }
      }
      assert.ok(cuts > 200, `${encoding}: only ${cuts} cuts were tried`);
    }
  });

  test('an input of several segments gives the tokens of the whole text, with no progress on a pipe', () => {
    const text = corpus(4 * SEGMENT_BYTES + 12345, 7);
    assert.ok(Buffer.byteLength(text) > 4 * 1024 * 1024, 'large enough for a progress line on a terminal');
    file('big.txt', text);
    for (const encoding of ['r50k_base', 'cl100k_base', 'o200k_base']) {
      const bpe = encoder(encoding);
      const counted = run(['count', '--json', '-e', encoding, 'big.txt']);
      assert.equal(counted.stderr, '');
      assert.equal(JSON.parse(counted.stdout).total, bpe.encodeOrdinary(text).length, encoding);
      const special = run(['count', '--special', '-e', encoding, 'big.txt']);
      assert.equal(special.stdout, `${bpe.encodeWithSpecialTokens(text).length} big.txt\n`, encoding);
    }
    const bpe = encoder('o200k_base');
    const encoded = run(['encode', 'big.txt']);
    assert.deepEqual(JSON.parse(encoded.stdout), bpe.encodeOrdinary(text));
    const split = run(['split', 'big.txt']);
    assert.equal(split.stdout.trimEnd().split('\n').length, bpe.encodeOrdinary(text).length);
  });

  // `brasswick count <name>` in a child process: its count and peak resident memory.
  const countPeak = (name) => {
    const child = spawnSync(process.execPath, ['-e', `
      require(${JSON.stringify(path.join(root, 'lib', 'cli', 'main.js'))}).main(['count', ${JSON.stringify(name)}])
        .then((status) => { process.exitCode = status; console.error(process.resourceUsage().maxRSS); });
    `], { cwd: dir, encoding: 'utf8' });
    assert.equal(child.status, 0, child.stderr);
    return { tokens: Number(child.stdout.split(' ')[0]), maxRSS: Number(child.stderr.trim()) * 1024 };
  };

  // Inputs with no place for the old cut rule (a letter, then a space or line
  // feed) were held whole, as one string and one token array: 600 MB for 32 MB
  // of one-line JSON. Now what waits for a cut is bounded by the stretch since
  // the last one, whatever the input's size.
  test('count holds a bounded window of inputs with no space to cut at', { timeout: 120_000 }, () => {
    const size = 24 * 1024 * 1024;
    const units = {
      'one-line JSON': `${JSON.stringify({ id: 12345, name: 'widget', tags: ['a', 'b'], price: 9.99 })},`,
      'CJK with punctuation': '中文字符的处理，这是一个测试。',
      base64: Buffer.from('the quick brown fox jumps over the lazy dog'.repeat(40)).toString('base64'),
      'NUL bytes between letters': '\0\0\0\0abc',
    };
    const floor = countPeak(file('tiny.txt', 'hello')).maxRSS;
    const bpe = encoder('o200k_base');
    for (const [name, unit] of Object.entries(units)) {
      const text = unit.repeat(Math.floor(size / Buffer.byteLength(unit)));
      file('window.txt', text);
      const { tokens, maxRSS } = countPeak('window.txt');
      assert.equal(tokens, bpe.encodeOrdinary(text).length, name);
      const grew = (maxRSS - floor) / 2 ** 20;
      assert.ok(grew < 64, `${name}: ${grew.toFixed(0)} MiB above a tiny input's peak`);
    }
  });

  // An input that is one piece has no cut at all: it is held once, read
  // straight into one buffer instead of joined from blocks, and counted in a
  // byte of working memory a byte (3.2 times the input in all with the 2 bytes
  // of the compact layout, 16 before that); one of many ranks (CJK letters
  // at random) in a quarter of a byte by backtracking (5.4 times in the wide
  // layout).
  test('count of an input that is one piece holds at most 3 times the input', { timeout: 120_000 }, () => {
    const size = 24 * 1024 * 1024;
    const floor = countPeak(file('tiny.txt', 'hello')).maxRSS;
    const bpe = encoder('o200k_base');
    let seed = 7;
    const abc = Buffer.alloc(size, 'a');
    for (let i = 0; i < size; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      abc[i] = 0x61 + (seed >>> 16) % 3;
    }
    const han = new Array(Math.floor(size / 3));
    for (let i = 0; i < han.length; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      han[i] = String.fromCharCode(0x4E00 + (seed >>> 8) % 0x5200);
    }
    const pieces = {
      'one letter': 'a',
      'one CJK character': '中',
      spaces: ' ',
      'NUL bytes': '\0',
      'random a, b and c': abc.toString('latin1'),
      'random CJK letters': han.join(''),
    };
    const peaks = [];
    for (const [name, unit] of Object.entries(pieces)) {
      const text = unit.length > 1 ? unit : unit.repeat(Math.floor(size / Buffer.byteLength(unit)));
      file('piece.txt', text);
      const { tokens, maxRSS } = countPeak('piece.txt');
      assert.equal(tokens, bpe.encodeOrdinary(text).length, name);
      peaks.push([name, maxRSS, Buffer.byteLength(text)]);
    }
    // The tiny input's peak again, the higher of the two: it moves by several
    // MB from run to run on a busy machine (how much of the addon's image the
    // process maps), which once took a case to the bound.
    const base = Math.max(floor, countPeak('tiny.txt').maxRSS);
    for (const [name, maxRSS, bytes] of peaks) {
      const times = (maxRSS - base) / bytes;
      assert.ok(times <= 3, `${name}: ${times.toFixed(2)} times the input above a tiny input's peak`);
    }
  });

  // `script` runs a command on a new pseudo-terminal, where there is one to make.
  const hasTerminal = spawnSync('script', ['-qec', 'true', '/dev/null']).status === 0;
  test('a progress line appears on a terminal', { skip: !hasTerminal && 'no `script` command or no pseudo-terminal' }, () => {
    const text = corpus(6 * 1024 * 1024, 3);
    file('huge.txt', text);
    const command = `${JSON.stringify(process.execPath)} ${JSON.stringify(bin)} count huge.txt`;
    const got = spawnSync('script', ['-qec', command, '/dev/null'], { cwd: dir, encoding: 'utf8' });
    assert.equal(got.status, 0, got.stderr);
    assert.match(got.stdout, /huge\.txt: [\d.]+ of [\d.]+ MiB, [\d.]+ MiB\/s, \d+ tokens/);
    assert.ok(got.stdout.includes(`${encoder('o200k_base').encodeOrdinary(text).length} huge.txt`));
  });
});
