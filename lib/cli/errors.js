'use strict';

// A failure the command reports as one line on stderr, with its exit status:
// 1 for a bad input or a failed operation, 2 for a wrong command line.
class CliError extends Error {
  constructor(message, exitCode) {
    super(message);
    this.exitCode = exitCode;
  }
}

module.exports = { CliError };
