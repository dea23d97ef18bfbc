'use strict';
// The TypeScript declarations: they compile under --strict as a user's
// project sees them, and they name exactly what the module exports.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const ts = require('typescript');

const root = path.resolve(__dirname, '..', '..');
const declarations = path.join(root, 'index.d.ts');
const brasswick = require(root);

test('package.json points `types` at the declarations', () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.equal(path.resolve(root, pkg.types), declarations);
  assert.ok(pkg.files.includes(pkg.types));
});

test('a usage file type-checks under tsc --noEmit --strict, and its expected errors are errors', () => {
  const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
  // A project that depends on the package (node_modules/brasswick is this
  // checkout), compiled once as CommonJS and once as an ES module project.
  for (const type of ['commonjs', 'module']) {
    const project = fs.mkdtempSync(path.join(os.tmpdir(), 'brasswick-types-'));
    try {
      fs.mkdirSync(path.join(project, 'node_modules'));
      fs.symlinkSync(root, path.join(project, 'node_modules', 'brasswick'), 'dir');
      fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ type }));
      const files = fs.readdirSync(path.join(root, 'test', 'types')).filter((f) => f.endsWith('.ts'));
      for (const file of files) fs.copyFileSync(path.join(root, 'test', 'types', file), path.join(project, file));
      const result = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--exactOptionalPropertyTypes',
        '--module', 'node16', '--moduleResolution', 'node16', '--target', 'es2022', ...files],
      { cwd: project, encoding: 'utf8' });
      assert.equal(result.status, 0, `tsc (${type}) failed:\n${result.stdout}${result.stderr}`);
    } finally {
      fs.rmSync(project, { recursive: true, force: true });
    }
  }
});

// The declared module, through the compiler's own view of it.
function declaredModule() {
  const program = ts.createProgram([declarations], { strict: true, noEmit: true, types: [] });
  const checker = program.getTypeChecker();
  const moduleSymbol = checker.getSymbolAtLocation(program.getSourceFile(declarations));
  const exports = checker.getExportsOfModule(moduleSymbol);
  const typeOf = (symbol) => checker.getTypeOfSymbolAtLocation(symbol, symbol.valueDeclaration);
  return { checker, exports, typeOf };
}

test('the declared values are exactly the runtime exports', () => {
  const { exports } = declaredModule();
  const values = exports.filter((s) => s.flags & ts.SymbolFlags.Value).map((s) => s.name);
  assert.deepEqual(values, Object.keys(brasswick));
  for (const symbol of exports.filter((s) => s.flags & ts.SymbolFlags.Value)) {
    const kind = symbol.flags & (ts.SymbolFlags.Function | ts.SymbolFlags.Class) ? 'function' : 'value';
    assert.equal(kind === 'function', typeof brasswick[symbol.name] === 'function', symbol.name);
  }
});

test('declared literal types are the runtime values', () => {
  const { checker, exports, typeOf } = declaredModule();
  const byName = new Map(exports.map((s) => [s.name, s]));
  for (const name of ['END_OF_PROMPT', 'END_OF_TEXT', 'FIM_MIDDLE', 'FIM_PREFIX', 'FIM_SUFFIX']) {
    assert.equal(typeOf(byName.get(name)).value, brasswick[name], name);
  }
  const tokenizer = typeOf(byName.get('Tokenizer'));
  const members = Object.fromEntries(checker.getPropertiesOfType(tokenizer)
    .map((p) => [p.name, checker.getTypeOfSymbolAtLocation(p, p.valueDeclaration).value]));
  assert.deepEqual(members, { ...brasswick.Tokenizer });
  assert.deepEqual(Object.keys(members), Object.keys(brasswick.Tokenizer));
});

test('the declared CoreBPE methods are the methods of CoreBPE.prototype', () => {
  const { checker, exports } = declaredModule();
  const coreBpe = exports.find((s) => s.name === 'CoreBPE');
  const instance = checker.getDeclaredTypeOfSymbol(coreBpe);
  const declared = checker.getPropertiesOfType(instance).map((p) => p.name);
  const runtime = Object.getOwnPropertyNames(brasswick.CoreBPE.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(declared, runtime);
});

test('ES modules import every export by name, as the declarations promise', () => {
  const { pathToFileURL } = require('node:url');
  const script = `import * as ns from ${JSON.stringify(pathToFileURL(path.join(root, 'index.js')).href)};
    const named = Object.keys(ns).filter((k) => k !== 'default');
    const same = named.every((k) => ns[k] === ns.default[k]);
    console.log(JSON.stringify({ named, same }));`;
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const { named, same } = JSON.parse(result.stdout);
  assert.deepEqual(named.sort(), Object.keys(brasswick).sort());
  assert.ok(same);
});

test('the declared Encoding members are those of the class brasswick/encoding exports', () => {
  const file = path.join(root, 'lib', 'encoding', 'index.d.ts');
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: [] });
  const checker = program.getTypeChecker();
  const exports = checker.getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(file)));
  const symbol = exports.find((s) => s.name === 'Encoding');
  const names = (list) => list.map((p) => p.name).filter((n) => n !== 'prototype').sort();
  const { Encoding } = require(path.join(root, 'lib', 'encoding'));
  const own = (object, builtIn) => Object.getOwnPropertyNames(object).filter((n) => !builtIn.includes(n)).sort();
  assert.deepEqual(names(checker.getPropertiesOfType(checker.getDeclaredTypeOfSymbol(symbol))),
    own(Encoding.prototype, ['constructor']));
  const statics = checker.getPropertiesOfType(checker.getTypeOfSymbolAtLocation(symbol, symbol.valueDeclaration));
  assert.deepEqual(names(statics), own(Encoding, ['length', 'name', 'prototype']));
});
