'use strict';
// The `brasswick` command: how many tokens is this, and which ones.
const path = require('node:path');
const { parseArgs } = require('node:util');
const { CliError } = require('./errors');
const { Room, readBlocks, segments, textOf, invalidUtf8Error, SEGMENT_BYTES } = require('./input');
const { invalidUtf8Offset } = require('./utf8');
const { Progress } = require('./progress');
const { truncateCommand, chunkCommand } = require('./budget');

const ENCODINGS = ['r50k_base', 'p50k_base', 'p50k_edit', 'cl100k_base', 'o200k_base'];
const DEFAULT_ENCODING = 'o200k_base';
const BUILDERS = {
  r50k_base: 'r50KBase',
  p50k_base: 'p50KBase',
  p50k_edit: 'p50KEdit',
  cl100k_base: 'cl100KBase',
  o200k_base: 'o200KBase',
};
// Indexed by the numbers of the module's `Tokenizer` object (Gpt2 is r50k_base).
const TOKENIZER_ENCODINGS = ['o200k_base', 'cl100k_base', 'p50k_base', 'r50k_base', 'p50k_edit', 'r50k_base'];

const COMMANDS = new Set(['count', 'encode', 'decode', 'split', 'truncate', 'chunk']);
// Options that only some commands take; the others refuse them.
const ONLY_FOR = {
  json: ['count', 'chunk'], budget: ['count'], special: ['count', 'encode', 'split', 'truncate', 'chunk'],
  max: ['truncate', 'chunk'], overlap: ['chunk'],
};

const OPTIONS = {
  model: { type: 'string', short: 'm' },
  encoding: { type: 'string', short: 'e' },
  special: { type: 'boolean' },
  budget: { type: 'boolean' },
  json: { type: 'boolean' },
  max: { type: 'string' },
  overlap: { type: 'string' },
  lossy: { type: 'boolean' },
  help: { type: 'boolean', short: 'h' },
  version: { type: 'boolean', short: 'V' },
};

const HELP = `Usage: brasswick <command> [options] [FILE...]

Counts, encodes, decodes and splits text with OpenAI's byte-level BPE
encodings. Each FILE is read as UTF-8; with no FILE, or for "-", stdin is read.

Commands:
  count [FILE...]    the token count of each input (and a total for several)
  encode [FILE]      the token ids, as a JSON array
  decode [FILE]      the text of token ids given as a JSON array or separated
                     by white space
  split [FILE]       the text of each token on its own line, JSON-quoted so
                     that spaces and line breaks show
  truncate [FILE]    the longest start of the text within --max N tokens
  chunk [FILE]       chunks of at most --max N tokens, one line each:
                     START END TOKENS "TEXT" (byte offsets)

Options:
  -m, --model M      use the encoding of model M (for example gpt-4o)
  -e, --encoding E   use encoding E, one of ${ENCODINGS.slice(0, 3).join(', ')},
                     ${ENCODINGS.slice(3).join(', ')} (default when neither
                     --model nor --encoding is given: ${DEFAULT_ENCODING})
      --special      special-token texts such as <|endoftext|> become special
                     tokens (default: they are ordinary text)
      --budget       count: also the tokens left for a completion with --model
                     (special-token texts count as special tokens there)
      --json         count, chunk: machine-readable output
      --max N        truncate, chunk: the token budget
      --overlap K    chunk: start each chunk about K tokens before the
                     previous one's end (K < N; default 0)
      --lossy        replace invalid UTF-8 with U+FFFD instead of failing
  -h, --help         this help
  -V, --version      the version

Exit status: 0 done, 1 unreadable or invalid input or a failed operation,
2 wrong command line (unknown command, option, model or encoding).
`;

function usageError(message) {
  return new CliError(`${message}; see brasswick --help`, 2);
}

function loadModule() {
  try {
    const brasswick = require('../../index.js');
    const { Encoding } = require('../encoding');
    return { brasswick, Encoding };
  } catch (error) {
    // The loader's own message says why and what to do.
    throw new CliError(String(error.message).split('\n')[0].replace(/^brasswick: /, ''), 1);
  }
}

function parse(argv) {
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options: OPTIONS, allowPositionals: true, strict: true });
  } catch (error) {
    throw usageError(error.message);
  }
  const { values, positionals } = parsed;
  if (values.help || values.version) return { values, command: null, files: [] };
  const [command, ...files] = positionals;
  if (command === undefined) throw usageError('no command given');
  if (!COMMANDS.has(command)) throw usageError(`unknown command "${command}"`);
  for (const [option, commands] of Object.entries(ONLY_FOR)) {
    if (values[option] && !commands.includes(command)) {
      throw usageError(`--${option} does not apply to ${command}`);
    }
  }
  if (values.model !== undefined && values.encoding !== undefined) {
    throw usageError('give --model or --encoding, not both');
  }
  if (values.budget && values.model === undefined) {
    throw usageError('--budget needs --model: the context size belongs to a model');
  }
  if (command !== 'count' && files.length > 1) throw usageError(`${command} reads one input at most`);
  return { values, command, files };
}

function inputsOf(files) {
  if (files.length === 0) return [{ stdin: true, name: 'stdin', label: null }];
  return files.map((file) => (file === '-'
    ? { stdin: true, name: 'stdin', label: '-' }
    : { stdin: false, path: file, name: file, label: file }));
}

function encoderOf({ brasswick, Encoding }, { model, encoding }) {
  const valid = `valid encodings: ${ENCODINGS.join(', ')}`;
  let name = encoding ?? DEFAULT_ENCODING;
  let bpe;
  if (model !== undefined) {
    const tokenizer = brasswick.getTokenizer(model);
    if (tokenizer === null) {
      throw new CliError(`unknown model ${JSON.stringify(model)}; ${valid} (choose one with --encoding)`, 2);
    }
    name = TOKENIZER_ENCODINGS[tokenizer];
    bpe = brasswick.getBpeFromTokenizer(tokenizer);
  } else {
    if (!Object.hasOwn(BUILDERS, name)) throw new CliError(`unknown encoding ${JSON.stringify(name)}; ${valid}`, 2);
    bpe = brasswick[BUILDERS[name]]();
  }
  const enc = Encoding.get(name);
  return { encoding: name, bpe, enc, specials: Object.keys(enc.specialTokens) };
}

// Writes and waits when the stream asks for it; a closed stream ends the wait.
function write(stream, text) {
  if (stream.write(text)) return undefined;
  return new Promise((resolve) => {
    const done = () => {
      stream.off('drain', done);
      stream.off('error', done);
      stream.off('close', done);
      resolve();
    };
    stream.on('drain', done);
    stream.on('error', done);
    stream.on('close', done);
  });
}

// The byte segments of one input, with the progress line kept up to date.
async function* segmentsOf(input, encoder, progress) {
  const room = new Room();
  async function* counted() {
    for await (const block of readBlocks(input, (size) => progress.setSize(size), room)) {
      progress.addBytes(block.length);
      yield block;
    }
  }
  yield* segments(counted(), encoder.specials, SEGMENT_BYTES, room);
}

// The same segments as text.
async function* textSegmentsOf(input, encoder, values, progress) {
  for await (const segment of segmentsOf(input, encoder, progress)) yield textOf(segment, input, values.lossy);
}

// Counts a segment of bytes without building any array; strict UTF-8 fails at
// the input's byte offset unless `lossy`.
function countSegment(encoder, segment, input, { lossy, special }) {
  const options = special ? { lossy, allowedSpecial: 'all' } : { lossy, disallowedSpecial: [] };
  try {
    return encoder.enc.count(segment.bytes, options);
  } catch (error) {
    if (error && error.code === 'InvalidUtf8') {
      throw invalidUtf8Error(input, segment.offset + Math.max(invalidUtf8Offset(segment.bytes), 0));
    }
    throw error;
  }
}

async function count(brasswick, encoder, values, inputs, io) {
  const lossy = Boolean(values.lossy);
  const contextSize = values.budget ? brasswick.getContextSize(values.model) : null;
  const results = [];
  let total = 0;
  for (const input of inputs) {
    const progress = new Progress(io.stderr, input.name);
    let tokens = 0;
    let promptTokens = 0; // as a completion prompt counts them: special tokens allowed
    try {
      for await (const segment of segmentsOf(input, encoder, progress)) {
        const n = countSegment(encoder, segment, input, { lossy, special: values.special });
        tokens += n;
        if (values.budget) {
          promptTokens += values.special ? n : countSegment(encoder, segment, input, { lossy, special: true });
        }
        progress.addTokens(n);
      }
    } finally {
      progress.done();
    }
    total += tokens;
    const result = { name: input.stdin ? '-' : input.name, bytes: progress.bytes, tokens };
    if (values.budget) result.budget = Math.max(0, contextSize - promptTokens);
    results.push(result);
    if (!values.json) {
      const label = input.label === null ? '' : ` ${input.label}`;
      const budget = values.budget ? ` (${result.budget} of ${contextSize} left for a completion)` : '';
      await write(io.stdout, `${tokens}${label}${budget}\n`);
    }
  }
  if (values.json) {
    const report = {
      encoding: encoder.encoding,
      model: values.model ?? null,
      special: Boolean(values.special),
      ...(values.budget ? { contextSize } : {}),
      inputs: results,
      total,
    };
    await write(io.stdout, `${JSON.stringify(report)}\n`);
  } else if (inputs.length > 1) {
    await write(io.stdout, `${total} total\n`);
  }
}

async function encodeCommand(encoder, values, input, io) {
  const { bpe } = encoder;
  const progress = new Progress(io.stderr, input.name);
  let separator = '';
  let opened = false;
  try {
    for await (const segment of segmentsOf(input, encoder, progress)) {
      const text = textOf(segment, input, values.lossy);
      const ids = values.special ? bpe.encodeWithSpecialTokens(text) : bpe.encodeOrdinary(text);
      progress.addTokens(ids.length);
      if (ids.length === 0) continue;
      await write(io.stdout, `${opened ? '' : '['}${separator}${ids.join(',')}`);
      opened = true;
      separator = ',';
    }
  } finally {
    progress.done();
  }
  await write(io.stdout, opened ? ']\n' : '[]\n');
}

async function splitCommand(encoder, values, input, io) {
  const { bpe } = encoder;
  const progress = new Progress(io.stderr, input.name);
  try {
    for await (const segment of segmentsOf(input, encoder, progress)) {
      const pieces = bpe.splitByToken(textOf(segment, input, values.lossy), Boolean(values.special));
      progress.addTokens(pieces.length);
      if (pieces.length) await write(io.stdout, `${pieces.map((p) => JSON.stringify(p)).join('\n')}\n`);
    }
  } finally {
    progress.done();
  }
}

// Token ids as a JSON array of numbers or as numbers separated by white space.
function parseIds(text, name) {
  const trimmed = text.trim();
  let items;
  if (trimmed.startsWith('[')) {
    try {
      items = JSON.parse(trimmed);
    } catch (error) {
      throw new CliError(`${name}: not a JSON array of token ids (${error.message})`, 1);
    }
    if (!Array.isArray(items)) throw new CliError(`${name}: not a JSON array of token ids`, 1);
  } else {
    items = trimmed === '' ? [] : trimmed.split(/\s+/).map((word) => (/^\d+$/.test(word) ? Number(word) : word));
  }
  for (const item of items) {
    if (!Number.isInteger(item) || item < 0 || item > 0xffffffff) {
      throw new CliError(`${name}: ${JSON.stringify(item)} is not a token id`, 1);
    }
  }
  return items;
}

async function decodeCommand(encoder, values, input, io) {
  const progress = new Progress(io.stderr, input.name);
  const blocks = [];
  try {
    for await (const block of readBlocks(input, (size) => progress.setSize(size))) {
      progress.addBytes(block.length);
      blocks.push(block);
    }
  } finally {
    progress.done();
  }
  const ids = parseIds(textOf({ bytes: Buffer.concat(blocks), offset: 0 }, input, values.lossy), input.name);
  let decoded;
  try {
    // Lossy: invalid UTF-8 in the joined bytes becomes U+FFFD instead of an error.
    decoded = values.lossy ? encoder.enc.decode(ids, { lossy: true }) : encoder.bpe.decode(ids);
  } catch (error) {
    throw new CliError(`cannot decode: ${error.message}`, 1);
  }
  await write(io.stdout, decoded);
}

async function budgetCommand(command, encoder, values, input, io) {
  const progress = new Progress(io.stderr, input.name);
  const run = command === 'truncate' ? truncateCommand : chunkCommand;
  try {
    await run(encoder, values, textSegmentsOf(input, encoder, values, progress), (text) => write(io.stdout, text));
  } finally {
    progress.done();
  }
}

// Runs the command line `argv` (without the node and script paths) and
// returns the exit status; every failure is one line on `io.stderr`.
async function main(argv, io = { stdout: process.stdout, stderr: process.stderr }) {
  try {
    const { values, command, files } = parse(argv);
    if (values.help) {
      await write(io.stdout, HELP);
      return 0;
    }
    if (values.version) {
      const { version } = require(path.join(__dirname, '..', '..', 'package.json'));
      await write(io.stdout, `brasswick ${version}\n`);
      return 0;
    }
    const modules = loadModule();
    const { brasswick } = modules;
    const encoder = encoderOf(modules, values);
    const inputs = inputsOf(files);
    if (command === 'count') await count(brasswick, encoder, values, inputs, io);
    else if (command === 'encode') await encodeCommand(encoder, values, inputs[0], io);
    else if (command === 'split') await splitCommand(encoder, values, inputs[0], io);
    else if (command === 'truncate' || command === 'chunk') await budgetCommand(command, encoder, values, inputs[0], io);
    else await decodeCommand(encoder, values, inputs[0], io);
    return 0;
  } catch (error) {
    const message = error instanceof CliError ? error.message : `${error && error.message ? error.message : error}`;
    io.stderr.write(`brasswick: ${message}\n`);
    return error instanceof CliError ? error.exitCode : 1;
  }
}

module.exports = { main, ENCODINGS };
