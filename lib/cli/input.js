'use strict';
// Inputs of the command line: files or stdin, read in blocks, decoded as
// UTF-8 and handed out as texts that can be encoded one after the other with
// exactly the tokens of the whole text.
const fsp = require('node:fs/promises');
const { CliError } = require('./errors');
const { invalidUtf8Offset, completePrefixLength } = require('./utf8');

const BLOCK_BYTES = 1 << 20;
// Texts shorter than this are encoded in one piece.
const SEGMENT_CHARS = 1 << 20;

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

// Decoded text of one input, block by block. Strict unless `lossy`; a byte
// order mark is kept as text, since it is part of what gets tokenized.
async function* readText(input, { lossy, onBytes, onSize }) {
  if (lossy) {
    const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
    for await (const block of readBlocks(input, onSize)) {
      onBytes(block.length);
      const text = decoder.decode(block, { stream: true });
      if (text) yield text;
    }
    const rest = decoder.decode();
    if (rest) yield rest;
    return;
  }
  // Strict: each block is decoded on its own, up to its last complete
  // character, so that a failure can be placed at an exact byte offset.
  const decoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
  let carry = Buffer.alloc(0);
  let carryOffset = 0; // byte offset of carry[0] in the input
  const decodeOrFail = (bytes) => {
    try {
      return decoder.decode(bytes);
    } catch {
      const at = invalidUtf8Offset(bytes);
      throw invalidUtf8Error(input, carryOffset + Math.max(at, 0));
    }
  };
  for await (const block of readBlocks(input, onSize)) {
    onBytes(block.length);
    const bytes = carry.length ? Buffer.concat([carry, block]) : block;
    const cut = completePrefixLength(bytes);
    const text = decodeOrFail(bytes.subarray(0, cut));
    carry = Buffer.from(bytes.subarray(cut));
    carryOffset += cut;
    if (text) yield text;
  }
  if (carry.length) yield decodeOrFail(carry);
}

// Index of the last place where `text` may be cut so that encoding the two
// sides apart gives the tokens of the whole: between an ASCII letter and a
// space or line feed. No split pattern of these encodings joins a letter
// with following white space into one piece, and the piece that ends at the
// letter is found the same whether white space or the end of the text
// follows, so both sides split into the same pieces as the whole. No special
// token contains white space, so none is cut either. Returns -1 when there
// is no such place after `from`.
function lastSafeCut(text, from) {
  for (let i = text.length - 1; i > from; i -= 1) {
    const c = text.charCodeAt(i);
    if (c !== 0x20 && c !== 0x0a) continue;
    const before = text.charCodeAt(i - 1) | 0x20;
    if (before >= 0x61 && before <= 0x7a) return i;
  }
  return -1;
}

// Regroups decoded text into segments of about SEGMENT_CHARS or more, each
// cut at a safe place, so that each can be encoded apart.
async function* segments(texts) {
  let pending = '';
  let scanned = 0; // no safe place ends before this index of `pending`
  for await (const text of texts) {
    pending += text;
    if (pending.length < SEGMENT_CHARS) continue;
    const at = lastSafeCut(pending, scanned - 1);
    if (at > 0) {
      yield pending.slice(0, at);
      pending = pending.slice(at);
    }
    scanned = pending.length;
  }
  if (pending) yield pending;
}

module.exports = { readText, segments, lastSafeCut, SEGMENT_CHARS };
