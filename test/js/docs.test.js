'use strict';
// The documentation shows what the code does: the model tables are checked
// against the registry, and the README's examples run with the results they
// show in their comments.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const brasswick = require('../..');

const root = path.resolve(__dirname, '../..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');

// Rows of the Markdown table that follows `heading` (a line of text above it).
function tableAfter(markdown, heading) {
  const lines = markdown.split('\n');
  let at = lines.findIndex((line) => line.startsWith(heading));
  assert.ok(at >= 0, `no table after "${heading}"`);
  while (!lines[at].startsWith('|')) at += 1;
  const rows = [];
  for (at += 2; at < lines.length && lines[at].startsWith('|'); at += 1) {
    rows.push(lines[at].slice(1, -1).split(/(?<!\\)\|/).map((cell) => cell.trim()));
  }
  return rows;
}
const names = (cell) => [...cell.replace(/\(other than[^)]*\)/g, '').matchAll(/`([^`]+)`/g)].map((m) => m[1]);
const encodingOf = (cell) => names(cell)[0];
const TOKENIZER_ENCODING = ['o200k_base', 'cl100k_base', 'p50k_base', 'r50k_base', 'p50k_edit', 'r50k_base'];

test('the exact-name table of docs/models.md is what the registry answers', () => {
  const rows = tableAfter(read('docs/models.md'), 'context size (`getContextSize`). Exact names');
  assert.ok(rows.length > 10);
  for (const [models, encoding, size] of rows) {
    const variant = /\(`(\w+)`\)/.exec(encoding)[1];
    for (const model of names(models)) {
      assert.equal(brasswick.getTokenizer(model), brasswick.Tokenizer[variant], model);
      assert.equal(brasswick.getContextSize(model), Number(size), model);
    }
  }
});

test('the prefix table of docs/models.md is what the registry answers for names that begin so', () => {
  const rows = tableAfter(read('docs/models.md'), 'Any other name is matched by its beginning');
  assert.ok(rows.length > 5);
  for (const [prefixes, encoding, size] of rows) {
    for (const prefix of names(prefixes)) {
      const model = `${prefix}x-2099`;
      assert.equal(TOKENIZER_ENCODING[brasswick.getTokenizer(model)], encodingOf(encoding), model);
      if (/^\d+$/.test(size)) assert.equal(brasswick.getContextSize(model), Number(size), model);
    }
  }
});

// A value as the comments write it: a JavaScript literal, or
// `Uint32Array [1, 2]` for a typed array.
function shown(comment) {
  const typed = /^Uint32Array (\[.*\])$/.exec(comment);
  if (typed) return { typed: true, value: JSON.parse(typed[1]) };
  try {
    return { typed: false, value: (0, eval)(`(${comment})`) };
  } catch {
    return null;
  }
}

for (const file of ['README.md', 'docs/models.md', 'docs/budget.md']) {
  test(`the examples of ${file} run and give the results their comments show`, () => {
    const blocks = [...read(file).matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
    assert.ok(blocks.length >= 2);
    // The package's own name resolves to this checkout through its exports map.
    const local = (id) => require(id);
    let checked = 0;
    for (const block of blocks) {
      const source = block.replace(/^\s*import .*$/gm, '');
      const statements = [];
      for (const line of source.split('\n')) {
        const m = /^(.*?);\s*\/\/\s*(.+)$/.exec(line);
        const want = m && !/^\s*(const|let)\b/.test(m[1]) ? shown(m[2].trim()) : null;
        if (!want) {
          statements.push(line);
          continue;
        }
        statements.push(`__check(${m[1]}, ${JSON.stringify(m[2].trim())});`);
      }
      const check = (got, comment) => {
        const want = shown(comment);
        if (want.typed) {
          assert.ok(got instanceof Uint32Array, comment);
          assert.deepEqual(Array.from(got), want.value, comment);
        } else {
          assert.deepEqual(got, want.value, comment);
        }
        checked += 1;
      };
      new Function('require', '__check', statements.join('\n'))(local, check);
    }
    assert.ok(checked >= 5, `only ${checked} results were checked`);
  });
}
