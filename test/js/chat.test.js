'use strict';
// enc.countChat and enc.replyBudget over the message shapes of the OpenAI
// chat API.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const root = path.resolve(__dirname, '..', '..');
const brasswick = require(root);
const { Encoding, registerModel } = require(path.join(root, 'lib', 'encoding'));

const o200k = Encoding.get('o200k_base');
const cl100k = Encoding.get('cl100k_base');
// Tokens of a text as ordinary text.
const t = (text, enc = o200k) => enc.count(text, { disallowedSpecial: [] });

test('plain messages count as in the main entry', () => {
  const conversations = [
    [],
    [{ role: 'user', content: 'hello' }],
    [{ role: 'system', content: 'You are a helpful assistant.' }, { role: 'user', content: 'Hi!', name: 'bob' }],
    [{ role: 'assistant' }, { role: 'user', content: '' }, { role: '', content: 'Ünïcödé 😀 12345\n\n  x', name: '' }],
  ];
  for (const messages of conversations) {
    for (const model of ['gpt-4o', 'gpt-4', 'gpt-4.1', 'o3']) {
      const enc = Encoding.forModel(model);
      assert.equal(enc.countChat(messages, { model }), brasswick.numTokensFromMessages(model, messages), model);
      assert.equal(enc.countChat(messages), brasswick.numTokensFromMessages(model, messages), model);
    }
    // Only gpt-3.5-turbo-0301 framed messages with 4 tokens and dropped the role for a name;
    // the main entry applies that to every gpt-3.5 name.
    assert.equal(cl100k.countChat(messages, { model: 'gpt-3.5-turbo-0301' }),
      brasswick.numTokensFromMessages('gpt-3.5-turbo', messages));
    assert.equal(cl100k.countChat(messages, { model: 'gpt-3.5-turbo-0125' }),
      brasswick.numTokensFromMessages('gpt-4', messages));
  }
});

test('each message shape costs its frame plus the tokens of its parts', () => {
  const weather = { name: 'get_weather', arguments: '{"city":"Paris","unit":"celsius"}' };
  const cases = [
    // [message, tokens beyond the frame of 3 and the role]
    [{ role: 'assistant', content: null }, 0],
    [{ role: 'user', content: 'hello world' }, t('hello world')],
    [{ role: 'user', content: [] }, 0],
    [{ role: 'user', content: [{ type: 'text', text: 'hello' }, { type: 'text', text: ' world' }] }, t('hello') + t(' world')],
    [{ role: 'assistant', content: [{ type: 'refusal', refusal: 'I cannot help.' }] }, t('I cannot help.')],
    [{ role: 'assistant', content: null, refusal: 'I cannot help.' }, t('I cannot help.')],
    [{ role: 'user', content: 'hi', name: 'example_user' }, t('hi') + t('example_user') + 1],
    [{ role: 'assistant', content: null, tool_calls: [{ id: 'call_1', type: 'function', function: weather }] },
      3 + t(weather.name) + t(weather.arguments)],
    [{ role: 'assistant', content: 'Both.', tool_calls: [
      { id: 'call_1', type: 'function', function: weather },
      { id: 'call_2', type: 'function', function: { name: 'get_time', arguments: '{}' } },
    ] }, t('Both.') + 6 + t(weather.name) + t(weather.arguments) + t('get_time') + t('{}')],
    [{ role: 'assistant', tool_calls: [{ id: 'c', type: 'custom', custom: { name: 'sql', input: 'SELECT 1' } }] },
      3 + t('sql') + t('SELECT 1')],
    [{ role: 'assistant', content: null, function_call: weather }, 3 + t(weather.name) + t(weather.arguments)],
    [{ role: 'assistant', functionCall: weather }, 3 + t(weather.name) + t(weather.arguments)],
    [{ role: 'tool', tool_call_id: 'call_1', content: '{"temp":21}' }, t('{"temp":21}')],
    [{ role: 'developer', content: 'Be brief.' }, t('Be brief.')],
    // Null and absent optional fields, and fields the count does not read.
    [{ role: 'assistant', content: 'ok', name: null, tool_calls: null, function_call: null, refusal: null,
      annotations: [], audio: null }, t('ok')],
    // Special-token texts in a message are text.
    [{ role: 'user', content: '<|endoftext|><|endofprompt|>' }, t('<|endoftext|><|endofprompt|>')],
  ];
  for (const [message, extra] of cases) {
    const want = 3 + 3 + t(message.role) + extra;
    assert.equal(o200k.countChat([message], { model: 'gpt-4o' }), want, JSON.stringify(message));
  }
  assert.ok(t('<|endoftext|>') > 1);
});

test('a conversation copied from an API response with tool calls', () => {
  // Request messages, then the assistant message of a chat.completion
  // response as it came (content null, refusal, annotations), the tool's
  // answer and the final reply.
  const messages = [
    { role: 'developer', content: 'You are a weather assistant. Use the tools.' },
    { role: 'user', content: [{ type: 'text', text: 'What is the weather like in Paris and in Tokyo today?' }] },
    JSON.parse(`{
      "role": "assistant",
      "content": null,
      "tool_calls": [
        { "id": "call_8sHbX2tWq1", "type": "function",
          "function": { "name": "get_weather", "arguments": "{\\"location\\":\\"Paris, France\\",\\"unit\\":\\"celsius\\"}" } },
        { "id": "call_Jd93kQv0Lp", "type": "function",
          "function": { "name": "get_weather", "arguments": "{\\"location\\":\\"Tokyo, Japan\\",\\"unit\\":\\"celsius\\"}" } }
      ],
      "refusal": null,
      "annotations": []
    }`),
    { role: 'tool', tool_call_id: 'call_8sHbX2tWq1', content: '{"temperature":14,"conditions":"light rain"}' },
    { role: 'tool', tool_call_id: 'call_Jd93kQv0Lp', content: '{"temperature":22,"conditions":"clear"}' },
    { role: 'assistant', content: 'Paris: 14 °C with light rain. Tokyo: 22 °C and clear.', refusal: null },
  ];
  const call = messages[2].tool_calls.map((c) => 3 + t(c.function.name) + t(c.function.arguments));
  const want = 3 +
    3 + t('developer') + t(messages[0].content) +
    3 + t('user') + t(messages[1].content[0].text) +
    3 + t('assistant') + call[0] + call[1] +
    3 + t('tool') + t(messages[3].content) +
    3 + t('tool') + t(messages[4].content) +
    3 + t('assistant') + t(messages[5].content);
  const enc = Encoding.forModel('gpt-4.1-mini-2025-04-14');
  assert.equal(enc.countChat(messages, { model: 'gpt-4.1-mini-2025-04-14' }), want);
  assert.equal(enc.replyBudget(messages, { model: 'gpt-4.1-mini-2025-04-14' }), 32768);
  // The main entry refuses content parts and content: null; without the
  // fields it cannot read, the count differs by the tool calls and the part.
  assert.throws(() => brasswick.numTokensFromMessages('gpt-4.1', messages), /into text on ChatCompletionRequestMessage.content/);
  const plain = messages.map(({ role, content }) => ({ role, content: typeof content === 'string' ? content : '' }));
  assert.equal(enc.countChat(messages) - brasswick.numTokensFromMessages('gpt-4.1', plain),
    call[0] + call[1] + t(messages[1].content[0].text));
});

test('parts that are not text are refused unless partTokens says what they cost', () => {
  const image = { type: 'image_url', image_url: { url: 'https://example.com/cat.png', detail: 'low' } };
  const messages = [{ role: 'user', content: [{ type: 'text', text: 'What is this?' }, image] }];
  assert.throws(() => o200k.countChat(messages), (error) => {
    assert.equal(error.code, 'UncountedContent');
    assert.match(error.message, /messages\[0\]\.content\[1\] is a content part of type "image_url".*partTokens/);
    return true;
  });
  const base = 3 + 3 + t('user') + t('What is this?');
  assert.equal(o200k.countChat(messages, { partTokens: { image_url: 85 } }), base + 85);
  const seen = [];
  const byDetail = (part) => { seen.push(part); return part.image_url.detail === 'low' ? 85 : 765; };
  assert.equal(o200k.countChat(messages, { partTokens: { image_url: byDetail } }), base + 85);
  assert.deepEqual(seen, [image]);
  assert.throws(() => o200k.countChat(messages, { partTokens: { image_url: () => -1 } }),
    { name: 'RangeError', message: /partTokens\["image_url"\].*messages\[0\]\.content\[1\]/ });
  assert.throws(() => o200k.countChat(messages, { partTokens: { image_url: 1.5 } }), { name: 'TypeError' });
  assert.throws(() => o200k.countChat(messages, { partTokens: 5 }), { name: 'TypeError', message: /"options.partTokens"/ });
  // An inherited property is not a rule.
  assert.throws(() => o200k.countChat([{ role: 'user', content: [{ type: 'toString' }] }], { partTokens: {} }),
    { code: 'UncountedContent' });
});

test('a message of the wrong shape is a TypeError naming the message and the field', () => {
  const cases = [
    // [messages, named in the message]
    ['hi', '"messages"'],
    [[null], '"messages[0]"'],
    [[{ role: 'user', content: 'a' }, 'hi'], '"messages[1]"'],
    [[{ content: 'a' }], '"messages[0].role"'],
    [[{ role: 5 }], '"messages[0].role"'],
    [[{ role: 'user', content: 5 }], '"messages[0].content"'],
    [[{ role: 'user', content: { type: 'text', text: 'a' } }], '"messages[0].content"'],
    [[{ role: 'user', content: ['a'] }], '"messages[0].content[0]"'],
    [[{ role: 'user', content: [{ text: 'a' }] }], '"messages[0].content[0].type"'],
    [[{ role: 'user', content: [{ type: 'text' }] }], '"messages[0].content[0].text"'],
    [[{ role: 'user', content: [{ type: 'text', text: 'a' }, { type: 'text', text: null }] }], '"messages[0].content[1].text"'],
    [[{ role: 'user', name: 7 }], '"messages[0].name"'],
    [[{ role: 'assistant', refusal: true }], '"messages[0].refusal"'],
    [[{ role: 'assistant', tool_calls: {} }], '"messages[0].tool_calls"'],
    [[{ role: 'assistant', tool_calls: [null] }], '"messages[0].tool_calls[0]"'],
    [[{ role: 'assistant', tool_calls: [{ id: 3, type: 'function', function: { name: 'f', arguments: '' } }] }],
      '"messages[0].tool_calls[0].id"'],
    [[{ role: 'assistant', tool_calls: [{ type: 'function' }] }], '"messages[0].tool_calls[0].function"'],
    [[{ role: 'assistant', tool_calls: [{ type: 'function', function: { arguments: '{}' } }] }],
      '"messages[0].tool_calls[0].function.name"'],
    [[{ role: 'assistant', tool_calls: [{ type: 'function', function: { name: 'f', arguments: { a: 1 } } }] }],
      '"messages[0].tool_calls[0].function.arguments"'],
    [[{ role: 'assistant', tool_calls: [{ type: 'web', function: { name: 'f', arguments: '' } }] }],
      '"messages[0].tool_calls[0].type"'],
    [[{ role: 'assistant', tool_calls: [{ type: 'custom', custom: { name: 'f' } }] }], '"messages[0].tool_calls[0].custom.input"'],
    [[{ role: 'assistant', function_call: 'f' }], '"messages[0].function_call"'],
    [[{ role: 'assistant', functionCall: { name: 'f' } }], '"messages[0].functionCall.arguments"'],
    [[{ role: 'assistant', function_call: { name: 'f', arguments: '' }, functionCall: { name: 'f', arguments: '' } }],
      '"messages[0].functionCall"'],
    [[{ role: 'user' }, { role: 'tool', content: '42' }], '"messages[1].tool_call_id"'],
    [[{ role: 'user', tool_call_id: 42 }], '"messages[0].tool_call_id"'],
  ];
  for (const [messages, named] of cases) {
    for (const call of [() => o200k.countChat(messages), () => o200k.replyBudget(messages, { model: 'gpt-4o' })]) {
      assert.throws(call, (error) => {
        assert.ok(error instanceof TypeError, `${error.name}: ${error.message}`);
        assert.ok(error.message.includes(named), `${error.message} names ${named}`);
        return true;
      }, JSON.stringify(messages));
    }
  }
});

test('replyBudget is what the context window leaves, within the largest reply', () => {
  registerModel('budget-test-small', { encoding: 'o200k_base', contextWindow: 20 });
  registerModel('budget-test-capped', { encoding: 'o200k_base', contextWindow: 1000, maxOutputTokens: 100 });
  const hello = [{ role: 'user', content: 'hello' }]; // 8 tokens
  const long = [{ role: 'user', content: 'word '.repeat(50) }];
  const cases = [
    // [messages, options, tokens left]
    [hello, { model: 'budget-test-small' }, 12],
    [long, { model: 'budget-test-small' }, 0],
    [hello, { model: 'budget-test-small', maxOutputTokens: 5 }, 5],
    [hello, { model: 'budget-test-capped' }, 100],
    [hello, { model: 'budget-test-capped', maxOutputTokens: 50 }, 50],
    [hello, { model: 'budget-test-capped', maxOutputTokens: 5000 }, 100],
    [hello, { model: 'gpt-5' }, 128000],
    [hello, { model: 'gpt-4o-2024-05-13' }, 4096],
    [[{ role: 'user', content: 'word '.repeat(400000) }], { model: 'gpt-5' }, 0],
  ];
  for (const [messages, options, want] of cases) {
    assert.equal(o200k.replyBudget(messages, options), want, JSON.stringify(options));
  }
  assert.equal(o200k.countChat(hello), 8);
  const harmony = Encoding.forModel('gpt-oss-120b');
  assert.equal(harmony.replyBudget(hello, { model: 'gpt-oss-120b' }), 131072 - 8);
  assert.equal(cl100k.replyBudget(hello, { model: 'gpt-4' }), 8192 - 8);
  assert.equal(cl100k.replyBudget(hello, { model: 'text-embedding-3-small' }), 8191 - 8);
});

test('the model of a chat count must be known and use the encoding that counts', () => {
  const hello = [{ role: 'user', content: 'hello' }];
  assert.throws(() => cl100k.countChat(hello, { model: 'gpt-4o' }), (error) => {
    assert.equal(error.code, 'EncodingMismatch');
    assert.match(error.message, /"gpt-4o" uses o200k_base, not cl100k_base: count with Encoding.forModel\("gpt-4o"\)/);
    return true;
  });
  assert.throws(() => o200k.countChat(hello, { model: 'no-such-model' }), { code: 'UnknownModel' });
  assert.throws(() => o200k.replyBudget(hello, { model: 'no-such-model' }), { code: 'UnknownModel' });
  const bad = [
    [() => o200k.replyBudget(hello), TypeError, '"options.model"'],
    [() => o200k.replyBudget(hello, {}), TypeError, '"options.model"'],
    [() => o200k.countChat(hello, { model: 4 }), TypeError, '"options.model"'],
    [() => o200k.countChat(hello, 'gpt-4o'), TypeError, '"options"'],
    [() => o200k.replyBudget(hello, { model: 'gpt-4o', maxOutputTokens: -1 }), RangeError, '"options.maxOutputTokens"'],
    [() => o200k.replyBudget(hello, { model: 'gpt-4o', maxOutputTokens: '5' }), TypeError, '"options.maxOutputTokens"'],
    [() => Encoding.prototype.countChat.call({}, hello), TypeError, 'Encoding'],
  ];
  for (const [call, errorClass, named] of bad) {
    assert.throws(call, (error) => error instanceof errorClass && error.message.includes(named), named);
  }
});
