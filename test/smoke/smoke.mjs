// A short run through both entry points and the CLI of the installed package
// `brasswick` under whichever runtime runs this file: Node, Bun, or Deno with
// `deno run -A`. Used by the runtime tests (on a linked install of the
// checkout) and by CI (on the installed tarball); it is run from the folder
// whose node_modules holds the package.
//
// Prints one line per check and a last line naming the runtime; exits 1 on the first failure.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import process from 'node:process';

const require = createRequire(import.meta.url);
const main = require.resolve('brasswick');
const root = path.dirname(main);
const runtime = typeof globalThis.Deno !== 'undefined' ? 'deno' : process.versions.bun ? 'bun' : 'node';

const checks = [];
const check = (name, fn) => checks.push([name, fn]);

const m = require('brasswick');
check('encode', () => {
  assert.deepEqual(m.cl100KBase().encodeOrdinary('hello world'), [15339, 1917]);
  const [ids] = m.o200KBase().encode(`hello${m.END_OF_TEXT}`, [m.END_OF_TEXT]);
  assert.deepEqual(ids, [24912, 199999]);
});
check('decode', () => {
  const bpe = m.o200KBase();
  const text = 'naïve café 👋 — 東京';
  assert.equal(bpe.decode(bpe.encodeOrdinary(text)), text);
});
check('iterator', () => {
  assert.deepEqual([...m.o200KBase().splitByTokenOrdinaryIter('hi there')], ['hi', ' there']);
});
check('model functions', () => {
  assert.equal(m.getContextSize('gpt-4o'), 128000);
  assert.equal(m.numTokensFromMessages('gpt-4', [{ role: 'user', content: 'hello' }]), 8);
});
check('errors', () => {
  assert.throws(() => m.o200KBase().encodeOrdinary(5), { name: 'Error', code: 'StringExpected' });
  assert.throws(() => m.o200KBase().decode([2 ** 30]),
    { code: 'GenericFailure', message: 'Invalid token for decoding: 1073741824' });
});
check('ES module import', async () => {
  const esm = await import('brasswick');
  assert.equal(esm.o200KBase, m.o200KBase);
  assert.equal(esm.default.o200KBase, m.o200KBase);
});
check('command line', () => {
  const cli = path.join(root, 'bin', 'brasswick.js');
  const args = runtime === 'deno' ? ['run', '-A', cli] : [cli];
  const result = spawnSync(process.execPath, [...args, 'encode', '-e', 'cl100k_base'],
    { input: 'hello world', encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), '[15339,1917]');
});

// The application entry, in a package that has it.
let encoding = null;
try {
  encoding = require('brasswick/encoding');
} catch (error) {
  const absent = error.code === 'ERR_PACKAGE_PATH_NOT_EXPORTED' ||
    (error.code === 'MODULE_NOT_FOUND' && String(error.message).includes("'brasswick/encoding'"));
  if (!absent) throw error;
  console.log('skip application entry: this package has no brasswick/encoding');
}
if (encoding) {
  check('application entry', async () => {
    const cl100k = encoding.Encoding.get('cl100k_base');
    assert.deepEqual([...cl100k.encode('hello world')], [15339, 1917]);
    assert.equal(cl100k.count('hello world'), 2);
    assert.equal(cl100k.decode([15339, 1917]), 'hello world');
    const esm = await import('brasswick/encoding');
    assert.equal(esm.Encoding, encoding.Encoding);
  });
}

let passed = 0;
for (const [name, fn] of checks) {
  try {
    await fn();
    passed++;
    console.log(`ok ${name}`);
  } catch (error) {
    console.log(`not ok ${name}: ${error && error.stack}`);
    console.log(`smoke (${runtime}): failed at "${name}" after ${passed} checks`);
    process.exit(1);
  }
}
console.log(`smoke (${runtime} ${process.versions[runtime] ?? ''}): all ${passed} checks passed`);
