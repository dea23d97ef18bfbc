'use strict';
// `brasswick truncate` and `brasswick chunk`: text by token budget.
const path = require('node:path');
const { CliError } = require('./errors');

// A --max or --overlap value: a non-negative integer in decimal.
function countOption(values, name, { required = false, min = 0 } = {}) {
  const given = values[name];
  if (given === undefined) {
    if (required) throw new CliError(`--${name} N is required; see brasswick --help`, 2);
    return 0;
  }
  if (!/^\d+$/.test(given) || !Number.isSafeInteger(Number(given)) || Number(given) < min) {
    throw new CliError(`--${name} must be an integer of at least ${min}, not ${JSON.stringify(given)}; see brasswick --help`, 2);
  }
  return Number(given);
}

function encodingOf(encoder) {
  const { Encoding } = require(path.join(__dirname, '..', 'encoding'));
  return Encoding.get(encoder.encoding);
}

const specialOptions = (values) => (values.special ? { allowedSpecial: 'all' } : { disallowedSpecial: [] });

// The whole input as one string.
async function wholeText(segments) {
  const parts = [];
  for await (const segment of segments) parts.push(segment);
  return parts.join('');
}

// The longest prefix of the input within --max tokens, written exactly.
async function truncateCommand(encoder, values, segments, write) {
  const max = countOption(values, 'max', { required: true });
  const text = await wholeText(segments);
  await write(encodingOf(encoder).truncate(text, max, specialOptions(values)));
}

// The chunks of the input, one line each: `START END TOKENS "TEXT"` with byte
// offsets into the input, or with --json one JSON object per line.
async function chunkCommand(encoder, values, segments, write) {
  const max = countOption(values, 'max', { required: true, min: 1 });
  const overlap = countOption(values, 'overlap');
  if (overlap >= max) throw new CliError(`--overlap (${overlap}) must be less than --max (${max}); see brasswick --help`, 2);
  const text = await wholeText(segments);
  const chunks = encodingOf(encoder).chunks(text, { maxTokens: max, overlap, ...specialOptions(values) });
  // Starts and ends each ascend, so each is converted to bytes by walking on.
  const cursor = () => {
    let units = 0;
    let bytes = 0;
    return (to) => {
      bytes += Buffer.byteLength(text.slice(units, to));
      units = to;
      return bytes;
    };
  };
  const startByte = cursor();
  const endByte = cursor();
  for (const chunk of chunks) {
    const start = startByte(chunk.start);
    const end = endByte(chunk.end);
    const line = values.json
      ? JSON.stringify({ start, end, tokens: chunk.tokens, text: chunk.text })
      : `${start} ${end} ${chunk.tokens} ${JSON.stringify(chunk.text)}`;
    await write(`${line}\n`);
  }
}

module.exports = { truncateCommand, chunkCommand };
