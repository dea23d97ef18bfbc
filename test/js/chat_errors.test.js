'use strict';
// A chat count for a model that cannot count: the messages are read first,
// so their own errors win, but their texts are not copied only to be dropped.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const m = require('../..');

const root = path.resolve(__dirname, '..', '..');
const NO_TOKENIZER = 'No tokenizer found for model nope';
const NOT_CHAT = 'Chat completion is only supported chat models';

test('with a model that cannot count, a bad message still fails first, with its own error', () => {
  const boom = new Error('boom');
  let reads = 0;
  const watched = { get role() { reads += 1; return 'user'; } };
  const cases = [
    ['nope', [{ role: 'user' }], NO_TOKENIZER],
    ['gpt2', [{ role: 'user', content: 'hi', name: 'bob', functionCall: { name: 'f', arguments: '{}' } }], NOT_CHAT],
    ['text-davinci-003', [], NOT_CHAT],
    ['nope', 'not an array', 'Given napi value is not an array'],
    ['nope', [{ role: 'user' }, {}], 'Missing field `role`'],
    ['gpt2', [{ role: 'user' }, { role: 1 }], 'Failed to convert JavaScript value `Number 1 ` into text on ChatCompletionRequestMessage.role'],
    ['nope', [{ role: 'user', content: null }], 'Failed to convert JavaScript value `Null` into text on ChatCompletionRequestMessage.content'],
    ['nope', [{ role: 'user', functionCall: {} }], 'Missing field `name` on ChatCompletionRequestMessage.functionCall'],
    ['nope', [{ role: 'user', functionCall: { name: 'f', arguments: 1 } }],
      'Failed to convert JavaScript value `Number 1 ` into text on FunctionCall.arguments on ChatCompletionRequestMessage.functionCall'],
    ['nope', [watched, watched], NO_TOKENIZER],
  ];
  for (const [model, messages, message] of cases) {
    for (const call of [m.numTokensFromMessages, m.getChatCompletionMaxTokens]) {
      assert.throws(() => call(model, messages), (e) => e.message === message, `${call.name} ${model} ${message}`);
    }
  }
  assert.equal(reads, 4, 'each role getter runs once per call, as a counting call runs it');
  const thrower = { role: 'user', get content() { throw boom; } };
  assert.throws(() => m.numTokensFromMessages('nope', [thrower]), (e) => e === boom);
  assert.equal(m.numTokensFromMessages('gpt-4', [{ role: 'user', content: 'hello' }]), 8);
});

test('an unknown model fails without copying the messages\' texts', { timeout: 60_000 }, () => {
  // 400 messages sharing one flat 2.5 MB content: 1 GB if each were copied.
  const run = spawnSync(process.execPath, ['-e', `
    const m = require(${JSON.stringify(root)});
    const content = 'x'.repeat(2.5e6);
    content.charCodeAt(1); // flat before the measure starts
    const messages = Array.from({ length: 400 }, () => ({ role: 'user', content }));
    const before = process.resourceUsage().maxRSS;
    let message;
    try { m.numTokensFromMessages('nope', messages); } catch (e) { message = e.message; }
    console.log(JSON.stringify({ message, grew: (process.resourceUsage().maxRSS - before) / 1024 }));
  `], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr.slice(0, 300));
  const { message, grew } = JSON.parse(run.stdout);
  assert.equal(message, NO_TOKENIZER);
  assert.ok(grew < 64, `peak resident memory grew by ${grew.toFixed(0)} MiB`);
});
