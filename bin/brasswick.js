#!/usr/bin/env node
'use strict';
const { main } = require('../lib/cli/main');

// A reader that went away (`brasswick split big.txt | head`) is not an error.
process.stdout.on('error', (error) => {
  if (error.code === 'EPIPE') process.exit(0);
  process.stderr.write(`brasswick: cannot write the output: ${error.message}\n`);
  process.exit(1);
});

main(process.argv.slice(2)).then((status) => {
  process.exitCode = status;
});
