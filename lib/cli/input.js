'use strict';
// Inputs of the command line: files or stdin, read in blocks and handed out
// as segments of bytes that can be encoded one after the other with exactly
// the tokens of the whole text.
const fsp = require('node:fs/promises');
const { CliError } = require('./errors');
const { CutScanner } = require('./cuts');
const { invalidUtf8Offset } = require('./utf8');

const BLOCK_BYTES = 1 << 20;
// Inputs shorter than this are encoded in one piece.
const SEGMENT_BYTES = 1 << 20;

// The bytes of one input, block by block. `onSize` learns the file size
// (stdin: unknown) before the first block.
async function* readBlocks(input, onSize) {
  if (input.stdin) {
    onSize(null);
    for await (const block of process.stdin) yield block;
    return;
  }
  let handle;
  try {
    handle = await fsp.open(input.path, 'r');
    const stat = await handle.stat();
    if (stat.isDirectory()) throw new CliError(`cannot read ${input.name}: it is a directory`, 1);
    onSize(stat.isFile() ? stat.size : null);
  } catch (error) {
    if (handle) await handle.close();
    if (error instanceof CliError) throw error;
    throw new CliError(`cannot read ${input.name}: ${error.message}`, 1);
  }
  try {
    for (;;) {
      // A fresh buffer per block: a block may be kept (sliced) after the next read.
      const buffer = Buffer.allocUnsafe(BLOCK_BYTES);
      let bytesRead;
      try {
        ({ bytesRead } = await handle.read(buffer, 0, BLOCK_BYTES, null));
      } catch (error) {
        throw new CliError(`cannot read ${input.name}: ${error.message}`, 1);
      }
      if (bytesRead === 0) return;
      yield buffer.subarray(0, bytesRead);
    }
  } finally {
    await handle.close();
  }
}

function invalidUtf8Error(input, offset) {
  return new CliError(
    `${input.name}: invalid UTF-8 at byte offset ${offset} (--lossy replaces invalid bytes with U+FFFD)`, 1);
}

// The first `length` bytes of `parts` as one buffer; `parts` keeps the rest.
function takeBytes(parts, length) {
  const taken = [];
  let left = length;
  while (left > 0) {
    const part = parts[0];
    if (part.length <= left) {
      taken.push(part);
      parts.shift();
      left -= part.length;
    } else {
      taken.push(part.subarray(0, left));
      parts[0] = part.subarray(left);
      left = 0;
    }
  }
  return taken.length === 1 ? taken[0] : Buffer.concat(taken, length);
}

// Regroups blocks of bytes into segments of SEGMENT_BYTES or more, each cut
// at a safe place, and yields { bytes, offset }. Every byte is scanned once;
// what waits for a cut is at most a segment, a block and the stretch since
// the last safe place, so an input with no safe place is one segment.
async function* segments(blocks, specials, segmentBytes = SEGMENT_BYTES) {
  const scanner = new CutScanner(specials);
  // Bytes a cut's checks read on either side of it.
  const reach = scanner.longest + 4;
  const parts = [];
  let pending = 0; // bytes in parts
  let base = 0; // input offset of parts[0][0]
  let scanned = 1; // input offsets below this were looked at; 0 is no cut
  let cut = -1; // input offset of the last safe cut, or -1
  let context = Buffer.alloc(0); // the last bytes seen, for the checks at the next block's start
  for await (const block of blocks) {
    if (block.length === 0) continue;
    parts.push(block);
    pending += block.length;
    const window = context.length ? Buffer.concat([context, block]) : block;
    const windowStart = base + pending - window.length;
    const to = windowStart + window.length - reach;
    if (to > scanned) {
      const found = scanner.lastCut(window, scanned - windowStart, to - windowStart);
      if (found >= 0) cut = windowStart + found;
      scanned = to;
    }
    context = Buffer.from(window.subarray(Math.max(0, window.length - 2 * reach)));
    if (pending >= segmentBytes && cut > base) {
      const offset = base;
      const bytes = takeBytes(parts, cut - base);
      pending -= bytes.length;
      base = cut;
      yield { bytes, offset };
    }
  }
  if (pending > 0) yield { bytes: takeBytes(parts, pending), offset: base };
}

// The text of a segment: strict, failing at the exact byte offset, unless lossy.
// A byte order mark is kept, since it is part of what gets tokenized.
const strictDecoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const lossyDecoder = new TextDecoder('utf-8', { ignoreBOM: true });
function textOf(segment, input, lossy) {
  if (lossy) return lossyDecoder.decode(segment.bytes);
  try {
    return strictDecoder.decode(segment.bytes);
  } catch {
    throw invalidUtf8Error(input, segment.offset + Math.max(invalidUtf8Offset(segment.bytes), 0));
  }
}

module.exports = { readBlocks, segments, textOf, invalidUtf8Error, SEGMENT_BYTES };
