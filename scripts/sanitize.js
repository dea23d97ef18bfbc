#!/usr/bin/env node
// `npm run test:sanitize`: builds the engine, the C++ tests and the addon with
// AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/ (or
// $BRASSWICK_SANITIZE_BUILD_DIR), runs the C++ tests with leak checking, then
// the JavaScript tests in a Node that has the sanitizer runtime preloaded.
//
// Node itself leaks by design (V8 keeps its heap until exit), so leak checking
// is off inside Node; the C++ tests carry the leak check. CC/CXX pick the
// compiler (default: the system's; clang works too).
//
// The same file, preloaded with --require, makes the loader (lib/binding.js)
// and a direct require of build/brasswick.node in the tests take the
// sanitized addon instead.
'use strict';
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const Module = require('node:module');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const normalAddon = path.join(root, 'build', 'brasswick.node');

if (require.main !== module) {
  const addon = process.env.BRASSWICK_SANITIZED_ADDON;
  const resolve = Module._resolveFilename;
  if (addon) require('../lib/binding').bindingPath = () => addon;
  Module._resolveFilename = function resolveSanitized(request, parent, ...rest) {
    let resolved;
    try {
      resolved = resolve.call(this, request, parent, ...rest);
    } catch (error) {
      // build/ may not exist at all when only the sanitized build was made.
      const base = parent && parent.filename ? path.dirname(parent.filename) : process.cwd();
      if (path.resolve(base, request) !== normalAddon) throw error;
      resolved = normalAddon;
    }
    return addon && resolved === normalAddon ? addon : resolved;
  };
  return;
}

const buildDir = path.resolve(process.env.BRASSWICK_SANITIZE_BUILD_DIR || path.join(root, 'build-sanitize'));
const jobs = String(Math.max(1, os.availableParallelism ? os.availableParallelism() : os.cpus().length));
const headers = require('node-api-headers').include_dir;

function run(cmd, args, env = process.env) {
  console.log(`+ ${cmd} ${args.join(' ')}`);
  const result = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env });
  if (result.error) {
    console.error(`brasswick: cannot run ${cmd} (${result.error.message})`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status ?? 1);
}

// Warnings are the plain build's gate; with the instrumentation g++ also warns
// where nothing is wrong (a replaced operator new read as a mismatched free).
run('cmake', ['-S', root, '-B', buildDir, '-DBRASSWICK_SANITIZE=ON', '-DBRASSWICK_BUILD_BENCH=OFF', '-DBRASSWICK_WERROR=OFF',
  '-DCMAKE_BUILD_TYPE=RelWithDebInfo', `-DNODE_API_HEADERS_DIR=${headers}`]);
run('cmake', ['--build', buildDir, '--parallel', jobs]);

// The runtime to preload is the one of the compiler that built the addon.
const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
const compiler = /^CMAKE_CXX_COMPILER:\w+=(.*)$/m.exec(cache)[1];
const isClang = /^CMAKE_CXX_COMPILER_ID:\w+=.*Clang/m.test(cache) || /clang/.test(path.basename(compiler));
const runtime = execFileSync(compiler,
  [`-print-file-name=${isClang ? 'libclang_rt.asan-x86_64.so' : 'libasan.so'}`], { encoding: 'utf8' }).trim();
if (!path.isAbsolute(runtime) || !fs.existsSync(runtime)) {
  console.error(`brasswick: the AddressSanitizer runtime of ${compiler} was not found (got "${runtime}")`);
  process.exit(1);
}

const sanitizer = {
  UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
};
run('ctest', ['--test-dir', buildDir, '--output-on-failure', '--parallel', jobs], {
  ...process.env, ...sanitizer, ASAN_OPTIONS: 'detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1',
});

const jsDir = path.join(root, 'test', 'js');
// Bun and Deno load the plain addon, and cannot host the preloaded runtime
// (they link the C++ runtime statically, so its throw cannot be intercepted):
// their test stays in `npm test` only.
const foreignRuntimes = new Set(['runtimes.test.js']);
const files = fs.readdirSync(jsDir).filter((f) => f.endsWith('.test.js') && !foreignRuntimes.has(f)).sort();
// The tests that measure resident memory (flat over time, one call's peak, the
// command line's bounded window) run with an empty quarantine: a freed block is otherwise held back (256 MB
// by default) to catch late use, which looks like growth. Every other test
// keeps the full quarantine.
const measuresMemory = (f) => /^(memory|soak|memory_per_call|cli)\.test\.js$/.test(f);
const nodeEnv = {
  ...process.env,
  ...sanitizer,
  LD_PRELOAD: [runtime, process.env.LD_PRELOAD].filter(Boolean).join(':'),
  BRASSWICK_SANITIZED_ADDON: path.join(buildDir, 'brasswick.node'),
  NODE_OPTIONS: [`--require=${__filename}`, process.env.NODE_OPTIONS].filter(Boolean).join(' '),
};
for (const [group, asan] of [[files.filter((f) => !measuresMemory(f)), 'detect_leaks=0'],
  [files.filter(measuresMemory), 'detect_leaks=0:quarantine_size_mb=0']]) {
  if (group.length === 0) continue;
  const env = { ...nodeEnv, ASAN_OPTIONS: asan };
  console.log(`+ LD_PRELOAD=${env.LD_PRELOAD} ASAN_OPTIONS=${env.ASAN_OPTIONS} ` +
    `NODE_OPTIONS=${env.NODE_OPTIONS} BRASSWICK_SANITIZED_ADDON=${env.BRASSWICK_SANITIZED_ADDON}`);
  run(process.execPath, ['--expose-gc', '--test', ...group.map((f) => path.join(jsDir, f))], env);
}
