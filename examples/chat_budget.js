#!/usr/bin/env node
// What a chat request costs, and how many tokens are left for the reply.
//
//   node examples/chat_budget.js [MODEL]        (default model: gpt-4o)
'use strict';
// In your own project: require('brasswick').
const { getChatCompletionMaxTokens, getContextSize, getTokenizer, numTokensFromMessages } = require('..');

const model = process.argv[2] ?? 'gpt-4o';
const messages = [
  { role: 'system', content: 'You are a terse assistant. Answer in one sentence.' },
  { role: 'user', name: 'ada', content: 'How many tokens does this conversation cost?' },
  { role: 'assistant', content: 'Let me count.' },
  {
    role: 'assistant',
    functionCall: { name: 'count_tokens', arguments: '{"text":"a function call costs no tokens here"}' },
  },
];

if (getTokenizer(model) === null) {
  console.error(`unknown model: ${model}`);
  process.exit(2);
}
try {
  const prompt = numTokensFromMessages(model, messages);
  const left = getChatCompletionMaxTokens(model, messages);
  console.log(`model:          ${model}`);
  console.log(`context size:   ${getContextSize(model)}`);
  console.log(`prompt tokens:  ${prompt}`);
  console.log(`left for reply: ${left}`);
  // A request asks for at most what is left, e.g. { max_tokens: Math.min(1024, left) }.
  console.log(`max_tokens:     ${Math.min(1024, left)}`);
} catch (error) {
  // Models of the older encodings (r50k_base, p50k_base) are not chat models.
  console.error(`${model}: ${error.message}`);
  process.exit(1);
}
