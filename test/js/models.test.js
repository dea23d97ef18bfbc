'use strict';
// The model table of brasswick/encoding: families, dated snapshots,
// fine-tunes, unknown names, what an application registers, and the docs
// table that shows it.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..', '..');
const brasswick = require(root);
const { Encoding, modelInfo, registerModel } = require(path.join(root, 'lib', 'encoding'));
const { table } = require(path.join(root, 'lib', 'encoding', 'models'));
const { renderTable } = require(path.join(root, 'scripts', 'models-doc'));

test('each family, its variants and dated snapshots answer with their figures', () => {
  const cases = [
    // [model, encoding, context window, largest reply]
    ['gpt-5', 'o200k_base', 400000, 128000],
    ['gpt-5-2025-08-07', 'o200k_base', 400000, 128000],
    ['gpt-5-mini-2025-08-07', 'o200k_base', 400000, 128000],
    ['gpt-5-nano', 'o200k_base', 400000, 128000],
    ['gpt-5-codex', 'o200k_base', 400000, 128000],
    ['gpt-5-pro-2025-10-06', 'o200k_base', 400000, 272000],
    ['gpt-5-chat-latest', 'o200k_base', 128000, 16384],
    ['gpt-5.1', 'o200k_base', 400000, 128000],
    ['gpt-5.1-2025-11-13', 'o200k_base', 400000, 128000],
    ['gpt-5.1-chat-latest', 'o200k_base', 128000, 16384],
    ['gpt-4.1', 'o200k_base', 1047576, 32768],
    ['gpt-4.1-2025-04-14', 'o200k_base', 1047576, 32768],
    ['gpt-4.1-nano-2025-04-14', 'o200k_base', 1047576, 32768],
    ['o1', 'o200k_base', 200000, 100000],
    ['o1-2024-12-17', 'o200k_base', 200000, 100000],
    ['o1-pro', 'o200k_base', 200000, 100000],
    ['o1-mini-2024-09-12', 'o200k_base', 128000, 65536],
    ['o1-preview', 'o200k_base', 128000, 32768],
    ['o3', 'o200k_base', 200000, 100000],
    ['o3-2025-04-16', 'o200k_base', 200000, 100000],
    ['o3-mini-2025-01-31', 'o200k_base', 200000, 100000],
    ['o4-mini-2025-04-16', 'o200k_base', 200000, 100000],
    ['gpt-4.5-preview-2025-02-27', 'o200k_base', 128000, 16384],
    ['gpt-4o', 'o200k_base', 128000, 16384],
    ['gpt-4o-2024-08-06', 'o200k_base', 128000, 16384],
    ['gpt-4o-2024-05-13', 'o200k_base', 128000, 4096],
    ['gpt-4o-mini-2024-07-18', 'o200k_base', 128000, 16384],
    ['gpt-4o-realtime-preview-2024-12-17', 'o200k_base', 128000, 4096],
    ['chatgpt-4o-latest', 'o200k_base', 128000, 16384],
    ['gpt-4-turbo', 'cl100k_base', 128000, 4096],
    ['gpt-4-turbo-2024-04-09', 'cl100k_base', 128000, 4096],
    ['gpt-4-0125-preview', 'cl100k_base', 128000, 4096],
    ['gpt-4', 'cl100k_base', 8192, 8192],
    ['gpt-4-0613', 'cl100k_base', 8192, 8192],
    ['gpt-4-32k-0613', 'cl100k_base', 32768, null],
    ['gpt-3.5-turbo', 'cl100k_base', 16385, 4096],
    ['gpt-3.5-turbo-0125', 'cl100k_base', 16385, 4096],
    ['gpt-3.5-turbo-instruct', 'cl100k_base', 4096, 4096],
    ['gpt-3.5-turbo-0613', 'cl100k_base', 4096, null],
    ['text-embedding-3-small', 'cl100k_base', 8191, null],
    ['text-embedding-3-large', 'cl100k_base', 8191, null],
    ['text-embedding-ada-002', 'cl100k_base', 8191, null],
    ['gpt-oss-120b', 'o200k_harmony', 131072, 131072],
    ['gpt-oss-20b', 'o200k_harmony', 131072, 131072],
  ];
  for (const [model, encoding, contextWindow, maxOutputTokens] of cases) {
    assert.deepEqual({ ...modelInfo(model) }, { encoding, contextWindow, maxOutputTokens }, model);
    assert.equal(Encoding.forModel(model), Encoding.get(encoding), model);
  }
  assert.ok(Object.isFrozen(modelInfo('gpt-4o')));
});

test('a fine-tuned model answers as its base model', () => {
  const cases = [
    ['ft:gpt-4o-mini-2024-07-18:acme::9abcDEF', 'gpt-4o-mini'],
    ['ft:gpt-4o-2024-05-13:acme:support:9abc', 'gpt-4o-2024-05-13'],
    ['ft:gpt-4.1-2025-04-14:acme::x', 'gpt-4.1'],
    ['ft:gpt-3.5-turbo-0125:acme::x', 'gpt-3.5-turbo'],
    ['ft:o4-mini-2025-04-16:acme::x', 'o4-mini'],
    ['ft:gpt-4o', 'gpt-4o'],
  ];
  for (const [model, base] of cases) assert.deepEqual(modelInfo(model), modelInfo(base), model);
  // The main entry reads every other ft:gpt-4 name as cl100k_base.
  assert.equal(Encoding.forModel('ft:gpt-4.1-mini:acme::x').name, 'o200k_base');
});

test('names that are not models of the table have no info and no encoding', () => {
  const unknown = [
    '', 'GPT-4O', 'gpt-4o ', ' gpt-4o', 'gpt-5x', 'gpt-50', 'gpt-5.9', 'gpt-4.2', 'o2', 'o4', 'gpt', 'ft:', 'ft::x',
    'ft:no-such-model:acme::x', 'gpt-ossx', 'gpt-4o'.padEnd(10000, 'x'),
  ];
  for (const model of unknown) {
    assert.equal(modelInfo(model), undefined, model);
    assert.throws(() => Encoding.forModel(model), (error) => {
      assert.equal(error.code, 'UnknownModel');
      assert.match(error.message, /use Encoding\.get\(name\) with one of r50k_base, .*o200k_harmony/);
      assert.ok(error.message.length < 400, 'the message quotes at most 200 characters of the name');
      return true;
    }, model);
  }
  assert.throws(() => modelInfo(4), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: /"model"/ });
});

test('older names the main entry knows still give their encoding, without figures', () => {
  for (const [model, encoding] of [['text-davinci-003', 'p50k_base'], ['gpt2', 'r50k_base'],
    ['davinci-002', 'cl100k_base'], ['text-davinci-edit-001', 'p50k_edit'], ['gpt-35-turbo', 'cl100k_base']]) {
    assert.equal(Encoding.forModel(model).name, encoding, model);
    assert.equal(modelInfo(model), undefined, model);
  }
});

test('registerModel adds names and prefixes, and overrides the table', () => {
  registerModel('acme-large', { encoding: 'cl100k_base', contextWindow: 32000, maxOutputTokens: 4000 });
  registerModel('acme-*', { encoding: 'o200k_base', contextWindow: 64000 });
  registerModel('acme-large-v2-*', { encoding: 'o200k_harmony', contextWindow: 100000, maxOutputTokens: null });
  registerModel('gpt-4o-2024-05-13', { encoding: 'o200k_base', contextWindow: 128000, maxOutputTokens: 8192 });
  registerModel('gpt-4.1-mini*', { encoding: 'o200k_base', contextWindow: 500000, maxOutputTokens: 1000 });
  const cases = [
    ['acme-large', 'cl100k_base', 32000, 4000],
    ['acme-small', 'o200k_base', 64000, null], // prefix: any continuation
    ['acme-large-v2-beta', 'o200k_harmony', 100000, null], // the longest prefix wins
    ['acme-large-v2', 'o200k_base', 64000, null],
    ['gpt-4o-2024-05-13', 'o200k_base', 128000, 8192],
    ['gpt-4o', 'o200k_base', 128000, 16384], // untouched
    ['gpt-4.1-mini-2025-04-14', 'o200k_base', 500000, 1000], // a registered prefix beats an entry of the table
    ['ft:acme-small:org::1', 'o200k_base', 64000, null],
  ];
  for (const [model, encoding, contextWindow, maxOutputTokens] of cases) {
    assert.deepEqual({ ...modelInfo(model) }, { encoding, contextWindow, maxOutputTokens }, model);
  }
  assert.equal(Encoding.forModel('acme-large-v2-beta'), Encoding.get('o200k_harmony'));
  // Registering again replaces, and an exact fine-tune name beats its base.
  registerModel('acme-*', { encoding: 'cl100k_base', contextWindow: 1000 });
  registerModel('ft:acme-small:org::2', { encoding: 'r50k_base', contextWindow: 2048 });
  assert.equal(modelInfo('acme-small').contextWindow, 1000);
  assert.equal(modelInfo('ft:acme-small:org::2').encoding, 'r50k_base');
  assert.equal(modelInfo('ft:acme-small:org::1').encoding, 'cl100k_base');
});

test('registerModel refuses what is not a model and its info, and keeps the table as it was', () => {
  const ok = { encoding: 'o200k_base', contextWindow: 1000 };
  const cases = [
    // [name, info, error class, named in the message]
    [5, ok, TypeError, '"name"'],
    ['', ok, RangeError, '"name"'],
    ['*', ok, RangeError, '"name"'],
    ['a*b*', ok, RangeError, '"name"'],
    ['gpt-4o', undefined, TypeError, '"info"'],
    ['gpt-4o', [], TypeError, '"info"'],
    ['gpt-4o', { ...ok, maxOutput: 5 }, RangeError, '"maxOutput"'],
    ['gpt-4o', { contextWindow: 1000 }, TypeError, '"info.encoding"'],
    ['gpt-4o', { ...ok, encoding: 'o200k' }, RangeError, '"info.encoding"'],
    ['gpt-4o', { ...ok, contextWindow: '1000' }, TypeError, '"info.contextWindow"'],
    ['gpt-4o', { ...ok, contextWindow: 0 }, RangeError, '"info.contextWindow"'],
    ['gpt-4o', { ...ok, contextWindow: 1.5 }, RangeError, '"info.contextWindow"'],
    ['gpt-4o', { ...ok, contextWindow: Infinity }, RangeError, '"info.contextWindow"'],
    ['gpt-4o', { ...ok, maxOutputTokens: -1 }, RangeError, '"info.maxOutputTokens"'],
    ['gpt-4o', { ...ok, maxOutputTokens: 1001 }, RangeError, '"info.maxOutputTokens"'],
  ];
  for (const [name, info, errorClass, named] of cases) {
    assert.throws(() => registerModel(name, info), (error) => {
      assert.ok(error instanceof errorClass, `${error.name} for ${JSON.stringify(info)}`);
      assert.ok(error.message.includes(named), error.message);
      return true;
    });
  }
  assert.deepEqual({ ...modelInfo('gpt-4o') }, { encoding: 'o200k_base', contextWindow: 128000, maxOutputTokens: 16384 });
});

test('the model table is sound: one entry per name, known encodings, replies within the window', () => {
  const seen = new Set();
  assert.match(table.checked, /^\d{4}-\d{2}-\d{2}$/);
  for (const family of table.families) {
    assert.match(family.source, /^https:\/\//, family.family);
    for (const entry of family.models) {
      assert.ok(!seen.has(entry.name), `${entry.name} twice`);
      seen.add(entry.name);
      assert.ok(Encoding.names.includes(entry.encoding), entry.name);
      assert.ok(Number.isSafeInteger(entry.contextWindow) && entry.contextWindow > 0, entry.name);
      if (entry.maxOutputTokens !== null) assert.ok(entry.maxOutputTokens <= entry.contextWindow, entry.name);
    }
  }
});

test('docs/models.md shows the table as the data has it, with its date', () => {
  const docs = fs.readFileSync(path.join(root, 'docs', 'models.md'), 'utf8');
  assert.ok(docs.includes(renderTable(table)), 'docs/models.md is stale: run `npm run docs:models`');
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  assert.ok(readme.includes(`checked ${table.checked}`), 'the README names the date the table was checked');
});

test('the main entry keeps its own registry', () => {
  const cases = [
    // [model, getTokenizer, getContextSize]
    ['o1', brasswick.Tokenizer.O200kBase, 4096],
    ['gpt-4.1', brasswick.Tokenizer.O200kBase, 8192],
    ['gpt-5', null, 4096],
    ['gpt-oss-120b', null, 4096],
    ['ft:gpt-4.1-mini:acme::x', brasswick.Tokenizer.Cl100kBase, 4096],
  ];
  for (const [model, tokenizer, size] of cases) {
    assert.equal(brasswick.getTokenizer(model), tokenizer, model);
    assert.equal(brasswick.getContextSize(model), size, model);
  }
  assert.equal(Object.keys(brasswick).includes('o200KHarmony'), false);
});
