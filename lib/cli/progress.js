'use strict';
// The progress line for large inputs: only on a terminal, never on a pipe,
// so that scripts reading stderr see nothing but errors.

const LARGE_BYTES = 4 * 1024 * 1024;
const INTERVAL_MS = 200;

class Progress {
  constructor(stream, name) {
    this.stream = stream;
    this.name = name;
    this.enabled = Boolean(stream.isTTY);
    this.size = null;
    this.bytes = 0;
    this.tokens = 0;
    this.start = Date.now();
    this.last = 0;
    this.shown = false;
  }

  setSize(size) {
    this.size = size;
  }

  addBytes(n) {
    this.bytes += n;
  }

  addTokens(n) {
    this.tokens += n;
    this.update();
  }

  update() {
    if (!this.enabled) return;
    // A file is large by its size, stdin once that much has been read.
    if ((this.size ?? this.bytes) < LARGE_BYTES) return;
    const now = Date.now();
    if (now - this.last < INTERVAL_MS) return;
    this.last = now;
    const mib = this.bytes / (1024 * 1024);
    const rate = mib / Math.max((now - this.start) / 1000, 1e-3);
    const of = this.size === null ? '' : ` of ${(this.size / (1024 * 1024)).toFixed(1)}`;
    this.stream.write(`\r\x1b[2K${this.name}: ${mib.toFixed(1)}${of} MiB, ${rate.toFixed(1)} MiB/s, ` +
      `${this.tokens} tokens`);
    this.shown = true;
  }

  done() {
    if (this.shown) this.stream.write('\r\x1b[2K');
    this.shown = false;
  }
}

module.exports = { Progress };
