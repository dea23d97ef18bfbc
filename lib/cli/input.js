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

// Where the blocks of an input are read: each into a fresh buffer, except
// while segments() waits for a cut in a long stretch of a file; then the rest
// of the file is read into one buffer that already holds the stretch, so
// that the segment it becomes is a view of that buffer and not a second copy
// of the input made by joining blocks.
class Room {
  constructor() {
    this.size = null; // of the file, once known
    this.read = 0; // bytes read so far
    this.arena = null;
    this.used = 0; // bytes of the arena filled
  }

  // [buffer, offset, length] for the next read.
  next() {
    if (this.arena !== null && this.used < this.arena.length) {
      return [this.arena, this.used, Math.min(BLOCK_BYTES, this.arena.length - this.used)];
    }
    this.arena = null;
    return [Buffer.allocUnsafe(BLOCK_BYTES), 0, BLOCK_BYTES];
  }

  advance(buffer, bytesRead) {
    this.read += bytesRead;
    if (buffer === this.arena) this.used += bytesRead;
  }

  // Moves `parts` (the stretch waiting for a cut) into a buffer with room for
  // the rest of the file; false where the file's size is unknown (stdin) or
  // nothing is left to read.
  open(parts, pending) {
    if (this.arena !== null || this.size === null || this.read >= this.size) return false;
    const arena = Buffer.allocUnsafe(pending + (this.size - this.read));
    let at = 0;
    for (const part of parts) at += part.copy(arena, at);
    parts.splice(0, parts.length, arena.subarray(0, pending));
    this.arena = arena;
    this.used = pending;
    return true;
  }

  // A cut was found: later blocks go to fresh buffers again, so that what
  // stays resident is bounded by the stretch, not by the file.
  close() {
    this.arena = null;
  }
}

// The bytes of one input, block by block. `onSize` learns the file size
// (stdin: unknown) before the first block; `room` says where to read them.
async function* readBlocks(input, onSize, room = new Room()) {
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
    room.size = stat.isFile() ? stat.size : null;
    onSize(room.size);
  } catch (error) {
    if (handle) await handle.close();
    if (error instanceof CliError) throw error;
    throw new CliError(`cannot read ${input.name}: ${error.message}`, 1);
  }
  try {
    for (;;) {
      // Never into bytes handed out before: a block may be kept (sliced) after the next read.
      const [buffer, offset, length] = room.next();
      let bytesRead;
      try {
        ({ bytesRead } = await handle.read(buffer, offset, length, null));
      } catch (error) {
        throw new CliError(`cannot read ${input.name}: ${error.message}`, 1);
      }
      if (bytesRead === 0) return;
      room.advance(buffer, bytesRead);
      yield buffer.subarray(offset, offset + bytesRead);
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

// Whether `next` continues `part` in the same memory (blocks read one after
// the other into the room).
const continues = (part, next) =>
  part.buffer === next.buffer && part.byteOffset + part.length === next.byteOffset;

// Regroups blocks of bytes into segments of SEGMENT_BYTES or more, each cut
// at a safe place, and yields { bytes, offset }. The search for a place runs
// back from the newest bytes and never below what an earlier search found
// empty, so every byte is looked at once at most, and text with a safe place
// every few bytes is hardly looked at. What waits for a cut is at most a
// segment, a block and the stretch since the last safe place, so an input
// with no safe place is one segment.
async function* segments(blocks, specials, segmentBytes = SEGMENT_BYTES, room = null) {
  const scanner = new CutScanner(specials);
  // Bytes a cut's checks read on either side of it.
  const reach = scanner.longest + 4;
  const parts = [];
  let pending = 0; // bytes in parts
  let base = 0; // input offset of parts[0][0]
  let before = Buffer.alloc(0); // the last bytes handed out, up to `reach` of them
  let floor = 1; // no cut below this input offset is left to find (0 is none)

  // Input bytes [from, to), from the bytes before `base` and the parts.
  const slice = (from, to) => {
    const pieces = [];
    if (from < base) pieces.push(before.subarray(before.length - (base - from)));
    let at = base;
    for (const part of parts) {
      const end = at + part.length;
      if (end > from && at < to) pieces.push(part.subarray(Math.max(from, at) - at, Math.min(to, end) - at));
      at = end;
      if (at >= to) break;
    }
    // A window inside one buffer (always, in a stretch read into the room) is
    // a view: copies of every window would pile up until a collection.
    return pieces.length === 1 ? pieces[0] : Buffer.concat(pieces);
  };

  // The last safe cut above `floor` and `base`, looked for in strides back from the newest bytes.
  const search = () => {
    const end = base + pending;
    const top = end - reach; // a cut needs `reach` bytes after it
    let hi = top;
    const low = Math.max(floor, base + 1, base - before.length + reach);
    let found = -1;
    while (hi > low && found < 0) {
      const lo = Math.max(low, hi - BLOCK_BYTES);
      const windowStart = Math.max(base - before.length, lo - reach);
      const window = slice(windowStart, Math.min(end, hi + reach));
      const at = scanner.lastCut(window, lo - windowStart, hi - windowStart);
      if (at >= 0) found = windowStart + at;
      hi = lo;
    }
    if (top > floor) floor = top;
    return found;
  };

  for await (const block of blocks) {
    if (block.length === 0) continue;
    const last = parts.length - 1;
    if (last >= 0 && continues(parts[last], block)) {
      parts[last] = Buffer.from(block.buffer, parts[last].byteOffset, parts[last].length + block.length);
    } else {
      parts.push(block);
    }
    pending += block.length;
    if (pending < segmentBytes) continue;
    const cut = search();
    if (cut <= base) {
      if (room !== null) room.open(parts, pending);
    } else {
      if (room !== null) room.close();
      const offset = base;
      const bytes = takeBytes(parts, cut - base);
      pending -= bytes.length;
      base = cut;
      before = Buffer.from(bytes.subarray(Math.max(0, bytes.length - reach)));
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

module.exports = { Room, readBlocks, segments, textOf, invalidUtf8Error, SEGMENT_BYTES };
