#!/usr/bin/env node
// Writes the model table of lib/encoding/models.json into docs/models.md,
// between the two marker lines; `npm run docs:models`. A test checks that
// the file holds what this would write.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const BEGIN = '<!-- The table up to the end marker is written by scripts/models-doc.js from lib/encoding/models.json. -->';
const END = '<!-- end of the generated table -->';

const number = (n) => (n === null ? '—' : n.toLocaleString('en-US'));

function renderTable(table) {
  const lines = [
    BEGIN,
    '',
    `Checked ${table.checked}. A name matches an entry when it equals it or continues it with \`-\` ` +
      '(dated snapshots such as `gpt-5-2025-08-07`, variants such as `gpt-4o-mini`); the longest match wins. ' +
      'A fine-tuned `ft:<base>:…` name answers as its base. A largest reply of — means no limit of its own ' +
      '(the reply may use what the context window leaves).',
    '',
    '| Family | Model | Encoding | Context window | Largest reply |',
    '|---|---|---|---:|---:|',
  ];
  for (const family of table.families) {
    for (const [i, entry] of family.models.entries()) {
      const label = i === 0 ? `[${family.family}](${family.source})` : '';
      lines.push(`| ${label} | \`${entry.name}\` | \`${entry.encoding}\` | ${number(entry.contextWindow)} | ` +
        `${number(entry.maxOutputTokens)} |`);
    }
  }
  lines.push('', END);
  return lines.join('\n');
}

function main() {
  const file = path.join(__dirname, '..', 'docs', 'models.md');
  const table = require('../lib/encoding/models.json');
  const docs = fs.readFileSync(file, 'utf8');
  const start = docs.indexOf(BEGIN);
  const end = docs.indexOf(END);
  if (start < 0 || end < start) throw new Error(`${file}: the marker lines of the model table are missing`);
  fs.writeFileSync(file, docs.slice(0, start) + renderTable(table) + docs.slice(end + END.length));
}

if (require.main === module) main();

module.exports = { renderTable };
