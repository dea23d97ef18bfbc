#!/usr/bin/env node
// Configures and builds the addon (Release) into build/. Run by `npm install`.
'use strict';
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build');
const headers = require('node-api-headers').include_dir;
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));

function run(args) {
  const result = spawnSync('cmake', args, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`brasswick: cannot run cmake (${result.error.message}); install cmake 3.25 or newer`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status ?? 1);
}

run(['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', `-DNODE_API_HEADERS_DIR=${headers}`,
  ...(process.env.BRASSWICK_CMAKE_ARGS ? process.env.BRASSWICK_CMAKE_ARGS.split(' ').filter(Boolean) : [])]);
run(['--build', buildDir, '--parallel', jobs]);
