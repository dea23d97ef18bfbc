'use strict';
// Both entry points and the CLI under each runtime that users run the package
// with, through a linked install of this checkout (the way `npm link` or a
// workspace sees it). Bun and Deno come from their npm packages.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const smoke = path.join(root, 'test', 'smoke', 'smoke.mjs');

const RUNTIMES = [
  ['node', process.execPath, []],
  ['bun', path.join(root, 'node_modules', '.bin', 'bun'), []],
  ['deno', path.join(root, 'node_modules', '.bin', 'deno'), ['run', '-A']],
];

function linkedProject() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brasswick-smoke-'));
  fs.writeFileSync(path.join(dir, 'package.json'), '{ "name": "smoke", "private": true }\n');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'brasswick'), 'dir');
  fs.copyFileSync(smoke, path.join(dir, 'smoke.mjs'));
  return dir;
}

for (const [name, binary, args] of RUNTIMES) {
  test(`the smoke script passes under ${name}`, (t) => {
    const version = spawnSync(binary, ['--version'], { encoding: 'utf8' });
    if (version.status !== 0) {
      t.skip(`${name} cannot run here (${version.error ? version.error.code : version.stderr.trim()}); ` +
        `it installs with the development dependencies (npm package ${name})`);
      return;
    }
    const dir = linkedProject();
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const result = spawnSync(binary, [...args, 'smoke.mjs'], { cwd: dir, encoding: 'utf8', timeout: 120_000 });
    assert.equal(result.status, 0, `${result.stdout}\n${result.stderr}`);
    assert.match(result.stdout, /all \d+ checks passed/);
  });
}

test('under Deno without the permission to load native code, the error says which flags it needs', (t) => {
  const deno = RUNTIMES.find(([name]) => name === 'deno')[1];
  if (spawnSync(deno, ['--version']).status !== 0) {
    t.skip('deno cannot run here; it installs with the development dependencies (npm package deno)');
    return;
  }
  const dir = linkedProject();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'load.mjs'), "import 'brasswick';\n");
  const result = spawnSync(deno, ['run', '--allow-read', '--allow-env', 'load.mjs'],
    { cwd: dir, encoding: 'utf8', timeout: 60_000, env: { ...process.env, NO_COLOR: '1' } });
  assert.notEqual(result.status, 0);
  assert.match(result.stderr, /brasswick: cannot load the native binary \S+ \(Requires ffi access .*\)\. /);
  assert.match(result.stderr, /Deno loads native modules with --allow-read --allow-env --allow-ffi \(or -A\)\./);
});
