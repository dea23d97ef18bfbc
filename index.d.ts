// Type declarations for brasswick: OpenAI byte-level BPE encodings for Node.js.
//
// Every function is synchronous. Failures are thrown as `Error` objects whose
// `code` names the cause (`"GenericFailure"` for errors of the encoder itself,
// `"StringExpected"`, `"NumberExpected"`, `"InvalidArg"`, ... for bad arguments).

/**
 * The number of tokens that fit into the context window of a model.
 * Unknown names get 4096; the name is matched by prefix and case-sensitively.
 *
 * @example getContextSize("gpt-4o") // 128000
 */
export declare function getContextSize(model: string): number;

/**
 * Which encoding a model uses, or `null` when the name is not known.
 *
 * @example getTokenizer("gpt-4") === Tokenizer.Cl100kBase // true
 */
export declare function getTokenizer(model: string): Tokenizer | null;

/**
 * The tokens that a chat conversation costs for a chat model (an `o200k_base`
 * or `cl100k_base` model), including the per-message overhead and the 3 tokens
 * that prime the reply. Special-token texts in the messages count as one token.
 *
 * @throws {Error} "No tokenizer found for model {model}" for an unknown model,
 *   "Chat completion is only supported chat models" for a model of another encoding.
 * @example numTokensFromMessages("gpt-4", [{ role: "user", content: "hello" }]) // 8
 */
export declare function numTokensFromMessages(
  model: string,
  messages: readonly ChatCompletionRequestMessage[],
): number;

/**
 * A new encoder for `cl100k_base` (GPT-4, GPT-3.5 Turbo, text-embedding-3).
 *
 * @example cl100KBase().encodeOrdinary("hello world") // [15339, 1917]
 */
export declare function cl100KBase(): CoreBPE;

/**
 * A new encoder for `o200k_base` (GPT-4o, GPT-4.1, o1, o3, o4).
 *
 * @example o200KBase().encodeOrdinary("hello world").length // 2
 */
export declare function o200KBase(): CoreBPE;

/**
 * A new encoder for `p50k_base` (text-davinci-002/003, Codex).
 *
 * @example p50KBase().specialTokens() // ["<|endoftext|>"]
 */
export declare function p50KBase(): CoreBPE;

/**
 * A new encoder for `p50k_edit`: `p50k_base` plus the three fill-in-the-middle tokens.
 *
 * @example p50KEdit().encodeWithSpecialTokens("<|fim_prefix|>") // [50281]
 */
export declare function p50KEdit(): CoreBPE;

/**
 * A new encoder for `r50k_base` (GPT-2, GPT-3 davinci/curie/babbage/ada).
 *
 * @example r50KBase().encodeOrdinary("hello world") // [31373, 995]
 */
export declare function r50KBase(): CoreBPE;

/**
 * A new encoder for the encoding that a model uses.
 *
 * @throws {Error} "No tokenizer found for model {model}" (code "GenericFailure").
 * @example const bpe = getBpeFromModel("gpt-4o");
 */
export declare function getBpeFromModel(model: string): CoreBPE;

/**
 * A new encoder for a `Tokenizer` value (`Tokenizer.Gpt2` builds `r50k_base`).
 *
 * @throws {Error} "value `{n}` does not match any variant of enum `Tokenizer`"
 *   (code "InvalidArg") for a number outside 0 to 5.
 * @example const bpe = getBpeFromTokenizer(Tokenizer.Cl100kBase);
 */
export declare function getBpeFromTokenizer(tokenizer: Tokenizer): CoreBPE;

/**
 * The tokens left for the reply after a chat conversation: the context size
 * minus `numTokensFromMessages`, never below 0.
 *
 * @throws {Error} as `numTokensFromMessages`.
 * @example getChatCompletionMaxTokens("gpt-4", [{ role: "user", content: "hello" }]) // 8184
 */
export declare function getChatCompletionMaxTokens(
  model: string,
  messages: readonly ChatCompletionRequestMessage[],
): number;

/**
 * The tokens left for a completion after a plain prompt: the context size
 * minus the prompt's tokens (special-token texts count as one), never below 0.
 * Works for every model that has a tokenizer.
 *
 * @throws {Error} "No tokenizer found for model {model}" for an unknown model.
 * @example getCompletionMaxTokens("text-davinci-003", "") // 4097
 */
export declare function getCompletionMaxTokens(model: string, prompt: string): number;

/**
 * The encodings, as plain numbers. A model name resolves to one of them
 * (`getTokenizer`); `getBpeFromTokenizer` builds its encoder.
 *
 * @example getBpeFromTokenizer(Tokenizer.O200kBase)
 */
export declare const Tokenizer: {
  readonly O200kBase: 0;
  readonly Cl100kBase: 1;
  readonly P50kBase: 2;
  readonly R50kBase: 3;
  readonly P50kEdit: 4;
  /** Builds `r50k_base`, the GPT-2 encoding. */
  readonly Gpt2: 5;
};
/** One of the numbers of the `Tokenizer` object: 0 to 5. */
export type Tokenizer = (typeof Tokenizer)[keyof typeof Tokenizer];

/**
 * "<|endofprompt|>", a special token of `cl100k_base` and `o200k_base`.
 *
 * @example cl100KBase().encode(END_OF_PROMPT, [END_OF_PROMPT])[0] // [100276]
 */
export declare const END_OF_PROMPT: "<|endofprompt|>";

/**
 * "<|endoftext|>", the special token that every encoding has.
 *
 * @example r50KBase().encode(END_OF_TEXT, [END_OF_TEXT])[0] // [50256]
 */
export declare const END_OF_TEXT: "<|endoftext|>";

/**
 * "<|fim_middle|>", a fill-in-the-middle token of `p50k_edit` and `cl100k_base`.
 *
 * @example p50KEdit().encode(FIM_MIDDLE, [FIM_MIDDLE])[0] // [50282]
 */
export declare const FIM_MIDDLE: "<|fim_middle|>";

/**
 * "<|fim_prefix|>", a fill-in-the-middle token of `p50k_edit` and `cl100k_base`.
 *
 * @example p50KEdit().encode(FIM_PREFIX, [FIM_PREFIX])[0] // [50281]
 */
export declare const FIM_PREFIX: "<|fim_prefix|>";

/**
 * "<|fim_suffix|>", a fill-in-the-middle token of `p50k_edit` and `cl100k_base`.
 *
 * @example p50KEdit().encode(FIM_SUFFIX, [FIM_SUFFIX])[0] // [50283]
 */
export declare const FIM_SUFFIX: "<|fim_suffix|>";

/**
 * One encoder: immutable, so build it once and use it for every call.
 * Instances come only from the encoder functions; `new CoreBPE()` throws.
 *
 * @example
 * const bpe = o200KBase();
 * bpe.decode(bpe.encodeOrdinary("hello")) // "hello"
 */
export declare class CoreBPE {
  private constructor();

  /**
   * The text of a list of token ids. Throws "Invalid token for decoding: {id}"
   * for an id the encoding does not have, and "Unable to decode into a valid
   * UTF-8 string: ..." when the ids end inside a multi-byte character.
   *
   * @example bpe.decode([24912]) // "hello" (o200k_base)
   */
  decode(tokens: readonly number[]): string;

  /**
   * The token ids of a text in which only the special tokens named in
   * `allowedSpecial` are special; every other special-token text is ordinary
   * text. Also returns how many tokens the last piece of the text produced.
   *
   * @example const [ids, lastPieceTokens] = bpe.encode("hi<|endoftext|>", [END_OF_TEXT]);
   */
  encode(text: string, allowedSpecial: readonly string[]): [number[], number];

  /**
   * The token ids of a text, with every special-token text taken as ordinary text.
   *
   * @example bpe.encodeOrdinary("<|endoftext|>").length > 1 // true
   */
  encodeOrdinary(text: string): number[];

  /**
   * The token ids of a text, with every special token of the encoding allowed.
   *
   * @example bpe.encodeWithSpecialTokens("<|endoftext|>") // [199999] (o200k_base)
   */
  encodeWithSpecialTokens(text: string): number[];

  /**
   * The special-token texts of this encoding, each once, in no fixed order.
   *
   * @example o200KBase().specialTokens().sort() // ["<|endofprompt|>", "<|endoftext|>"]
   */
  specialTokens(): string[];

  /**
   * The text of each token, in order. A token that holds part of a multi-byte
   * character gives a string with U+FFFD in its place.
   *
   * @example bpe.splitByToken("hello world", false) // ["hello", " world"]
   */
  splitByToken(text: string, useSpecialTokens: boolean): string[];

  /**
   * As `splitByToken`, handed out one string at a time.
   *
   * @example for (const piece of bpe.splitByTokenIter(text, true)) console.log(piece);
   */
  splitByTokenIter(text: string, useSpecialTokens: boolean): TokenIterator;

  /**
   * As `splitByToken(text, false)`.
   *
   * @example bpe.splitByTokenOrdinary("hello world") // ["hello", " world"]
   */
  splitByTokenOrdinary(text: string): string[];

  /**
   * As `splitByTokenOrdinary`, handed out one string at a time.
   *
   * @example [...bpe.splitByTokenOrdinaryIter("hello world")] // ["hello", " world"]
   */
  splitByTokenOrdinaryIter(text: string): TokenIterator;
}

/**
 * The token strings of one text, one at a time: works with `for...of` and
 * spread, and behaves like a generator object (`return()` and `throw()` end it).
 * Instances come only from `splitByTokenIter` and `splitByTokenOrdinaryIter`;
 * `new TokenIterator()` throws.
 *
 * @example const first = bpe.splitByTokenOrdinaryIter("hello world").next().value; // "hello"
 */
export declare class TokenIterator {
  private constructor();
}
export interface TokenIterator extends IterableIterator<string> {
  /** The next token string, or `{ done: true }` after the last one. Takes no argument. */
  next(...args: [] | [undefined]): IteratorResult<string, undefined>;
  /** Ends the walk: every later `next()` gives `{ done: true }`. */
  return(value?: undefined): IteratorResult<string, undefined>;
  /** Ends the walk and throws `error` itself: it never returns. */
  throw(error?: unknown): IteratorResult<string, undefined>;
  [Symbol.iterator](): TokenIterator;
}

/**
 * One message of a chat conversation, as `numTokensFromMessages` counts it.
 *
 * @example const message: ChatCompletionRequestMessage = { role: "user", content: "hello" };
 */
export interface ChatCompletionRequestMessage {
  /** Who speaks: "system", "user", "assistant" or any other text. */
  role: string;
  /** The message text; absent counts as empty. */
  content?: string | undefined;
  /** A name for the message's author; costs its tokens plus a fixed adjustment. */
  name?: string | undefined;
  /** A function call carried with the message; it costs no tokens. */
  functionCall?: FunctionCall | undefined;
}

/**
 * A function call attached to a chat message.
 *
 * @example const call: FunctionCall = { name: "lookup", arguments: "{\"q\":\"x\"}" };
 */
export interface FunctionCall {
  name: string;
  arguments: string;
}
