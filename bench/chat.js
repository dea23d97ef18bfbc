// Chat counting and o200k_harmony's special tokens, measured side by side:
// countChat of a tool-calling conversation against the main entry's
// numTokensFromMessages of its plain text, and a harmony-format text counted
// with every special token allowed against the same text as ordinary text.
'use strict';
const path = require('node:path');
const { measure } = require('./common');

// A conversation in the API's shapes: parts, tool calls with content null,
// tool results; `turns` repeats of one weather exchange.
function conversation(turns) {
  const messages = [{ role: 'developer', content: 'You are a weather assistant. Use the tools.' }];
  for (let i = 0; i < turns; i++) {
    const id = `call_${i.toString(36).padStart(8, '0')}`;
    messages.push(
      { role: 'user', content: [{ type: 'text', text: `What is the weather like in city number ${i} today?` }] },
      { role: 'assistant', content: null, refusal: null, annotations: [], tool_calls: [{ id, type: 'function',
        function: { name: 'get_weather', arguments: `{"location":"City ${i}","unit":"celsius"}` } }] },
      { role: 'tool', tool_call_id: id, content: `{"temperature":${i % 30},"conditions":"light rain"}` },
      { role: 'assistant', content: `City ${i}: ${i % 30} °C with light rain.` },
    );
  }
  return messages;
}

// The same messages as the main entry reads them: text content only.
const plain = (messages) => messages.map((m) => ({
  role: m.role,
  content: typeof m.content === 'string' ? m.content : (m.content ?? []).map((p) => p.text ?? '').join(''),
}));

function runChat(results, { quick = false, table, fmt }) {
  const root = path.join(__dirname, '..');
  const brasswick = require(root);
  const { Encoding } = require(path.join(root, 'lib', 'encoding'));
  const opt = { minMs: quick ? 50 : 400, minReps: 5, maxMs: 10000 };
  results.chat = { conversations: [], harmony: null };
  const rows = [];
  for (const turns of [1, 25]) {
    const messages = conversation(turns);
    const enc = Encoding.forModel('gpt-4o');
    const count = measure(() => enc.countChat(messages, { model: 'gpt-4o' }), opt);
    const texts = plain(messages);
    const main = measure(() => brasswick.numTokensFromMessages('gpt-4o', texts), opt);
    const row = { messages: messages.length, tokens: enc.countChat(messages), countChatUs: 1e3 * count.medianMs,
      numTokensFromMessagesUs: 1e3 * main.medianMs, ratio: count.medianMs / main.medianMs };
    results.chat.conversations.push(row);
    rows.push([String(row.messages), String(row.tokens), fmt(row.countChatUs, 1), fmt(row.numTokensFromMessagesUs, 1),
      fmt(row.ratio, 2)]);
  }
  table('countChat of a tool-calling conversation (µs per call; the main entry counts its plain text)',
    ['messages', 'tokens', 'countChat µs', 'numTokensFromMessages µs', 'ratio'], rows);

  const harmony = Encoding.get('o200k_harmony');
  const turn = '<|start|>user<|message|>What is the weather in Paris today?<|end|>' +
    '<|start|>assistant<|channel|>final<|message|>Light rain, 14 degrees.<|return|>';
  const text = turn.repeat(Math.ceil(1e6 / turn.length));
  const special = measure(() => harmony.count(text, { allowedSpecial: 'all' }), opt);
  const ordinary = measure(() => harmony.count(text, { disallowedSpecial: [] }), opt);
  results.chat.harmony = { bytes: text.length, specialsMs: special.medianMs, ordinaryMs: ordinary.medianMs,
    ratio: special.medianMs / ordinary.medianMs };
  table('o200k_harmony: 1 MB of harmony-format chat text (ms per count)',
    ['every special allowed', 'as ordinary text', 'ratio'],
    [[fmt(special.medianMs, 2), fmt(ordinary.medianMs, 2), fmt(special.medianMs / ordinary.medianMs, 2)]]);
}

module.exports = { runChat };
