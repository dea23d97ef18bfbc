'use strict';
// The functions that work from a model name.
const test = require('node:test');
const assert = require('node:assert/strict');
const brasswick = require('../..');

const {
  CoreBPE,
  Tokenizer,
  getBpeFromModel,
  getChatCompletionMaxTokens,
  getCompletionMaxTokens,
  getContextSize,
  getTokenizer,
  numTokensFromMessages,
} = brasswick;

const textFailure = (rendering) => `Failed to convert JavaScript value \`${rendering}\` into text`;
const hello = [{ role: 'user', content: 'hello' }];

test('getTokenizer returns the Tokenizer number, or null', () => {
  const cases = [
    ['gpt-4o', Tokenizer.O200kBase],
    ['gpt-4', Tokenizer.Cl100kBase],
    ['text-davinci-003', Tokenizer.P50kBase],
    ['gpt2', Tokenizer.Gpt2],
    ['no-such-model', null],
    ['', null],
    ['GPT-4O', null],
  ];
  for (const [model, want] of cases) assert.equal(getTokenizer(model), want, model);
  assert.equal(getTokenizer('gpt-4o'), 0);
});

test('getContextSize returns a size for any name', () => {
  assert.equal(getContextSize('gpt-4'), 8192);
  assert.equal(typeof getContextSize('no-such-model'), 'number');
  assert.throws(() => getContextSize(), { message: textFailure('Undefined'), code: 'StringExpected' });
});

test('getBpeFromModel builds the encoder of the model', () => {
  const bpe = getBpeFromModel('gpt-4');
  assert.ok(bpe instanceof CoreBPE);
  assert.deepEqual(bpe.encodeOrdinary('hello world'), [15339, 1917]);
  assert.notEqual(getBpeFromModel('gpt-4'), bpe);
  assert.deepEqual(getBpeFromModel('gpt2').encodeOrdinary('hello world'), [31373, 995]);
});

test('a model without a tokenizer is reported with its name', () => {
  const calls = [
    () => getBpeFromModel('no-such-model'),
    () => getCompletionMaxTokens('no-such-model', 'hi'),
    () => numTokensFromMessages('no-such-model', hello),
    () => getChatCompletionMaxTokens('no-such-model', hello),
  ];
  for (const call of calls) {
    assert.throws(call, { message: 'No tokenizer found for model no-such-model', code: 'GenericFailure' });
  }
});

test('chat counting is refused for models without a chat encoding', () => {
  for (const model of ['text-davinci-003', 'gpt2']) {
    for (const call of [numTokensFromMessages, getChatCompletionMaxTokens]) {
      assert.throws(() => call(model, hello),
        { message: 'Chat completion is only supported chat models', code: 'GenericFailure' });
    }
  }
});

test('chat messages are counted and subtracted from the context', () => {
  assert.equal(getChatCompletionMaxTokens('gpt-4', hello), 8184);
  assert.equal(numTokensFromMessages('gpt-4', hello), 8);
  assert.equal(getChatCompletionMaxTokens('gpt-4', hello) + numTokensFromMessages('gpt-4', hello), 8192);
  const full = [
    { role: 'system', content: 'be brief', name: 'rules' },
    { role: 'assistant', functionCall: { name: 'lookup', arguments: '{"q":1}' } },
    { role: 'user', content: undefined, extra: 'ignored' },
  ];
  assert.equal(typeof numTokensFromMessages('gpt-4o', full), 'number');
  assert.equal(numTokensFromMessages('gpt-4o', []), numTokensFromMessages('gpt-4o', []));
});

test('getCompletionMaxTokens floors at zero and counts special tokens as one', () => {
  const bpe = getBpeFromModel('gpt-4');
  const prompt = 'hello <|endoftext|>';
  assert.equal(getCompletionMaxTokens('gpt-4', prompt), 8192 - bpe.encodeWithSpecialTokens(prompt).length);
  assert.equal(getCompletionMaxTokens('gpt-4', prompt), 8189);
  assert.equal(getCompletionMaxTokens('gpt-4', 'a '.repeat(9000)), 0);
});

test('chat message objects are converted property by property', () => {
  const cases = [
    [[{}], 'Missing field `role`', 'InvalidArg'],
    [[5], 'Missing field `role`', 'InvalidArg'],
    [['text'], 'Missing field `role`', 'InvalidArg'],
    [[{ role: undefined }], 'Missing field `role`', 'InvalidArg'],
    [[{ role: 1 }], `${textFailure('Number 1 ')} on ChatCompletionRequestMessage.role`, 'StringExpected'],
    [[{ role: null }], `${textFailure('Null')} on ChatCompletionRequestMessage.role`, 'StringExpected'],
    [[{ role: 'user', content: null }], `${textFailure('Null')} on ChatCompletionRequestMessage.content`,
      'StringExpected'],
    [[{ role: 'user', name: true }], `${textFailure('Boolean true ')} on ChatCompletionRequestMessage.name`,
      'StringExpected'],
    [[{ role: 'user', functionCall: {} }], 'Missing field `name` on ChatCompletionRequestMessage.functionCall',
      'InvalidArg'],
    [[{ role: 'user', functionCall: { name: 'f' } }],
      'Missing field `arguments` on ChatCompletionRequestMessage.functionCall', 'InvalidArg'],
    [[{ role: 'user', functionCall: { name: 2, arguments: '' } }],
      `${textFailure('Number 2 ')} on FunctionCall.name on ChatCompletionRequestMessage.functionCall`,
      'StringExpected'],
    [[{ role: 'user', functionCall: { name: 'f', arguments: 1 } }],
      `${textFailure('Number 1 ')} on FunctionCall.arguments on ChatCompletionRequestMessage.functionCall`,
      'StringExpected'],
    [[{ role: 'user', functionCall: 'call' }], 'Missing field `name` on ChatCompletionRequestMessage.functionCall',
      'InvalidArg'],
    [[hello[0], { role: [1] }], `${textFailure('Object [1]')} on ChatCompletionRequestMessage.role`,
      'StringExpected'],
    ['not an array', 'Given napi value is not an array', 'InvalidArg'],
    [{ 0: hello[0], length: 1 }, 'Given napi value is not an array', 'InvalidArg'],
    [undefined, 'Given napi value is not an array', 'InvalidArg'],
  ];
  for (const call of [numTokensFromMessages, getChatCompletionMaxTokens]) {
    for (const [messages, message, code] of cases) {
      assert.throws(() => call('gpt-4', messages), { message, code }, JSON.stringify(messages));
    }
  }
});

test('chat message conversion passes JavaScript exceptions through', () => {
  const thrown = new Error('getter');
  const message = { role: 'user', get content() { throw thrown; } };
  assert.throws(() => numTokensFromMessages('gpt-4', [message]), (error) => error === thrown);
  assert.throws(() => numTokensFromMessages('gpt-4', [null]), TypeError);
  assert.throws(() => numTokensFromMessages('gpt-4', [undefined]), TypeError);
});

test('the model is converted before the messages', () => {
  assert.throws(() => numTokensFromMessages(1, 'x'), { message: textFailure('Number 1 '), code: 'StringExpected' });
  assert.throws(() => getCompletionMaxTokens('gpt-4', 3), { message: textFailure('Number 3 '),
    code: 'StringExpected' });
});
