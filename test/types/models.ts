// Models and chat counting of the application entry under --strict.
import { Encoding, modelInfo, registerModel } from 'brasswick/encoding';
import type { ChatMessage, ModelInfo } from 'brasswick/encoding';

const info: ModelInfo | undefined = modelInfo('gpt-4o');
const window: number = info ? info.contextWindow : 0;
const reply: number | null = info ? info.maxOutputTokens : null;
registerModel('acme-*', { encoding: 'o200k_base', contextWindow: 64000 });
registerModel('acme-large', { encoding: 'cl100k_base', contextWindow: 32000, maxOutputTokens: 4000 });

const messages: ChatMessage[] = [
  { role: 'user', content: [{ type: 'text', text: 'Weather?' }, { type: 'image_url', image_url: { url: 'x' } }] },
  { role: 'assistant', content: null, tool_calls: [{ id: 'c1', type: 'function', function: { name: 'f', arguments: '{}' } }] },
  { role: 'tool', tool_call_id: 'c1', content: '{}' },
];
const enc = Encoding.forModel('gpt-4o');
const tokens: number = enc.countChat(messages, { model: 'gpt-4o', partTokens: { image_url: () => 85 } });
const left: number = enc.replyBudget(messages, { model: 'gpt-4o', maxOutputTokens: 500 });

// @ts-expect-error replyBudget needs the model
enc.replyBudget(messages, {});
// @ts-expect-error a message has a role
enc.countChat([{ content: 'hi' }]);
// @ts-expect-error the context window is a number
registerModel('x', { encoding: 'o200k_base', contextWindow: '1000' });
// @ts-expect-error the info is read-only
if (info) info.contextWindow = 5;

void [window, reply, tokens, left];
