// Compiled with `tsc --noEmit --strict` against the package's declarations:
// every line must type-check, and every `@ts-expect-error` line must be an
// error (so a declaration that is too loose fails the compile as well).
import {
  CoreBPE,
  END_OF_PROMPT,
  END_OF_TEXT,
  FIM_MIDDLE,
  FIM_PREFIX,
  FIM_SUFFIX,
  Tokenizer,
  TokenIterator,
  cl100KBase,
  getBpeFromModel,
  getBpeFromTokenizer,
  getChatCompletionMaxTokens,
  getCompletionMaxTokens,
  getContextSize,
  getTokenizer,
  numTokensFromMessages,
  o200KBase,
  p50KBase,
  p50KEdit,
  r50KBase,
} from 'brasswick';
import type { ChatCompletionRequestMessage, FunctionCall } from 'brasswick';

const size: number = getContextSize('gpt-4o');

const tokenizer: Tokenizer | null = getTokenizer('gpt-4');
// @ts-expect-error the result may be null
const notNull: Tokenizer = getTokenizer('gpt-4');
if (tokenizer !== null) {
  const bpe: CoreBPE = getBpeFromTokenizer(tokenizer);
  bpe.encodeOrdinary('x');
}
const members: Tokenizer[] = [
  Tokenizer.O200kBase, Tokenizer.Cl100kBase, Tokenizer.P50kBase,
  Tokenizer.R50kBase, Tokenizer.P50kEdit, Tokenizer.Gpt2,
];
const zero: 0 = Tokenizer.O200kBase;
// @ts-expect-error only 0 to 5 are tokenizers
getBpeFromTokenizer(6);
// @ts-expect-error no such member
Tokenizer.Gpt4;

const call: FunctionCall = { name: 'lookup', arguments: '{}' };
const messages: ChatCompletionRequestMessage[] = [
  { role: 'system', content: 'be brief' },
  { role: 'user', content: 'hello', name: 'bob' },
  { role: 'assistant', functionCall: call },
  { role: 'user', content: undefined },
];
const frozen: readonly ChatCompletionRequestMessage[] = messages;
const cost: number = numTokensFromMessages('gpt-4o', frozen);
const left: number = getChatCompletionMaxTokens('gpt-4', messages);
const promptLeft: number = getCompletionMaxTokens('text-davinci-003', 'prompt');
// @ts-expect-error role is required
numTokensFromMessages('gpt-4o', [{ content: 'hello' }]);
// @ts-expect-error a function call needs its arguments
numTokensFromMessages('gpt-4o', [{ role: 'user', functionCall: { name: 'f' } }]);
// @ts-expect-error content is text
numTokensFromMessages('gpt-4o', [{ role: 'user', content: 5 }]);

const encoders: CoreBPE[] = [cl100KBase(), o200KBase(), p50KBase(), p50KEdit(), r50KBase(), getBpeFromModel('gpt-4o')];
const bpe = encoders[1];

const [ids, lastPieceTokens]: [number[], number] = bpe.encode('hi<|endoftext|>', [END_OF_TEXT]);
bpe.encode('hi', []);
// @ts-expect-error the allowed special tokens are required
bpe.encode('hi');
// @ts-expect-error the result is a pair, not a list of ids
const wrong: number[] = bpe.encode('hi', []);
const ordinary: number[] = bpe.encodeOrdinary('hi');
const special: number[] = bpe.encodeWithSpecialTokens('hi');
const text: string = bpe.decode(ids);
bpe.decode([1, 2, 3] as const);
// @ts-expect-error ids are numbers
bpe.decode(['1']);
const specials: string[] = bpe.specialTokens();
const pieces: string[] = bpe.splitByToken('hi', true);
// @ts-expect-error the flag is required
bpe.splitByToken('hi');
const ordinaryPieces: string[] = bpe.splitByTokenOrdinary('hi');

const it: TokenIterator = bpe.splitByTokenIter('hi there', false);
const iterable: IterableIterator<string> = it;
for (const piece of bpe.splitByTokenOrdinaryIter('hi there')) {
  const p: string = piece;
}
const spread: string[] = [...bpe.splitByTokenOrdinaryIter('hi')];
const step = it.next();
if (!step.done) {
  const value: string = step.value;
}
it.return();
// @ts-expect-error next takes no value
it.next('x');
// @ts-expect-error return takes no value
it.return(5);
const same: TokenIterator = it[Symbol.iterator]();
// @ts-expect-error instances come only from the module
new CoreBPE();
// @ts-expect-error instances come only from the module
new TokenIterator();

const constants: [
  '<|endofprompt|>', '<|endoftext|>', '<|fim_middle|>', '<|fim_prefix|>', '<|fim_suffix|>',
] = [END_OF_PROMPT, END_OF_TEXT, FIM_MIDDLE, FIM_PREFIX, FIM_SUFFIX];

// @ts-expect-error model names are strings
getContextSize(42);

export {
  size, notNull, members, zero, cost, left, promptLeft, lastPieceTokens, wrong, ordinary, special,
  text, specials, pieces, ordinaryPieces, iterable, spread, same, constants,
};
