// Types of `brasswick/encoding`.

/** Text to encode: a string, or its UTF-8 bytes (a Buffer is a Uint8Array). */
export type Text = string | Uint8Array;

/** Ranks to decode: a Uint32Array, or integers from 0 to 2^32 - 1. */
export type Tokens = Uint32Array | ArrayLike<number>;

export interface SpecialOptions {
  /**
   * Special tokens encoded as such: `'all'` or their texts. Default: none.
   * A special token's text that is not allowed is ordinary text or an error,
   * as `disallowedSpecial` says.
   */
  allowedSpecial?: 'all' | Iterable<string>;
  /**
   * Special tokens whose text in the input is an error (code
   * `DisallowedSpecialToken`): `'all'` (every one not allowed, the default) or
   * their texts; `[]` encodes every one that is not allowed as ordinary text.
   */
  disallowedSpecial?: 'all' | Iterable<string>;
}

export interface EncodeOptions extends SpecialOptions {
  /** For byte input: replace invalid UTF-8 with U+FFFD instead of failing. */
  lossy?: boolean;
}

export interface DecodeOptions {
  /** Replace invalid UTF-8 with U+FFFD instead of failing with `InvalidUtf8`. */
  lossy?: boolean;
}

/** Options of the calls that return a promise. */
export interface AsyncOptions {
  /** Aborting rejects the promise with the signal's reason and stops the work. */
  signal?: AbortSignal;
}

/** Options of the batch calls. */
export interface BatchOptions extends EncodeOptions {
  /** Native threads to use at most, 1 to 1024 (a small batch uses fewer); default: the available parallelism. */
  threads?: number;
}

/** An error of the entry; `code` tells the failures apart. */
export interface EncodingError extends Error {
  code: 'UnknownEncoding' | 'UnknownModel' | 'DisallowedSpecialToken' | 'InvalidUtf8' | 'UnknownToken' |
    'AbortError' | 'GenericFailure' | 'EncodingMismatch' | 'UncountedContent' | string;
  /** DisallowedSpecialToken: the token's text. */
  token?: string;
  /** DisallowedSpecialToken: UTF-16 offset in a string, byte offset in bytes. */
  offset?: number;
  /** Batch calls: the index of the text that failed (the first in input order). */
  index?: number;
}

/** What the model table (or registerModel) knows of a model. */
export interface ModelInfo {
  /** The name of the model's encoding, for `Encoding.get`. */
  readonly encoding: string;
  /** Tokens of the prompt and the reply together. */
  readonly contextWindow: number;
  /** The largest reply; `null`: no limit of its own. */
  readonly maxOutputTokens: number | null;
}

/** The info `registerModel` takes. */
export interface ModelInfoInput {
  encoding: string;
  contextWindow: number;
  maxOutputTokens?: number | null;
}

/** `{ encoding, contextWindow, maxOutputTokens }` of a model, or `undefined`. */
export declare function modelInfo(model: string): ModelInfo | undefined;
/**
 * Adds a model or overrides one of the table: a model name, or a prefix
 * followed by `*` (`'acme-*'`). Registered names are looked up first.
 */
export declare function registerModel(name: string, info: ModelInfoInput): void;

/** A function call: in `function_call`, and the function of a tool call. */
export interface ChatFunctionCall {
  name: string;
  arguments: string;
}

export type ChatToolCall =
  | { id?: string; type?: 'function'; function: ChatFunctionCall }
  | { id?: string; type: 'custom'; custom: { name: string; input: string } };

/** A part of an array content: text and refusal parts are counted, others need `partTokens`. */
export type ChatContentPart =
  | { type: 'text'; text: string }
  | { type: 'refusal'; refusal: string }
  | { type: string; [field: string]: unknown };

/** A chat message in the shapes of the OpenAI chat API; other fields are ignored. */
export interface ChatMessage {
  role: string;
  content?: string | null | readonly ChatContentPart[];
  name?: string | null;
  refusal?: string | null;
  tool_calls?: readonly ChatToolCall[] | null;
  function_call?: ChatFunctionCall | null;
  functionCall?: ChatFunctionCall | null;
  /** Required for `role: 'tool'`. */
  tool_call_id?: string | null;
  [field: string]: unknown;
}

export interface ChatOptions {
  /** The model: its framing, and (for replyBudget) its limits; it must use this encoding. */
  model?: string;
  /** Tokens of content parts that are not text, by part type: a number or `(part) => number`. */
  partTokens?: Readonly<Record<string, number | ((part: ChatContentPart) => number)>>;
}

export interface ReplyBudgetOptions extends ChatOptions {
  model: string;
  /** The reply's limit you will ask for; the budget is no more than this. */
  maxOutputTokens?: number;
}

export declare class Encoding {
  private constructor();

  /** The shared instance of an encoding; an `UnknownEncoding` error lists the names. */
  static get(name: string): Encoding;
  /** The shared instance of the encoding a model uses; `UnknownModel` if unknown. */
  static forModel(model: string): Encoding;
  /** The encoding names `get` accepts. */
  static readonly names: readonly string[];

  readonly name: string;
  /** Special-token text -> rank. */
  readonly specialTokens: Readonly<Record<string, number>>;
  /** The number of ranks, special tokens included. */
  readonly vocabularySize: number;
  /** The largest rank, special tokens included. */
  readonly maxTokenValue: number;

  /** The ranks of a text. */
  encode(text: Text, options?: EncodeOptions): Uint32Array;
  /** The number of ranks `encode` gives, without building them. */
  count(text: Text, options?: EncodeOptions): number;
  /** The count if it is at most `limit`, else `false`; stops as soon as the limit is passed. */
  isWithin(text: Text, limit: number, options?: EncodeOptions): number | false;
  /** The text of ranks: strict (`UnknownToken`, `InvalidUtf8`) unless `lossy`. */
  decode(tokens: Tokens, options?: DecodeOptions): string;
  /** The bytes of ranks. */
  decodeBytes(tokens: Tokens): Uint8Array;

  /** `encode` on the libuv thread pool; the text is copied first. */
  encodeAsync(text: Text, options?: EncodeOptions & AsyncOptions): Promise<Uint32Array>;
  /** `count` on the libuv thread pool; the text is copied first. */
  countAsync(text: Text, options?: EncodeOptions & AsyncOptions): Promise<number>;
  /** `decode` on the libuv thread pool; the tokens are copied first. */
  decodeAsync(tokens: Tokens, options?: DecodeOptions & AsyncOptions): Promise<string>;
  /** The count of each text, in input order, on native threads. */
  countBatch(texts: readonly Text[], options?: BatchOptions): Uint32Array;
  /** The ranks of each text, in input order, on native threads. */
  encodeBatch(texts: readonly Text[], options?: BatchOptions): Uint32Array[];
  /** `countBatch` off the event loop. */
  countBatchAsync(texts: readonly Text[], options?: BatchOptions & AsyncOptions): Promise<Uint32Array>;
  /** `encodeBatch` off the event loop. */
  encodeBatchAsync(texts: readonly Text[], options?: BatchOptions & AsyncOptions): Promise<Uint32Array[]>;

  /** Tokens that chat messages cost as a prompt, reply priming included (docs/models.md). */
  countChat(messages: readonly ChatMessage[], options?: ChatOptions): number;
  /** Tokens left for the reply: the context window less the prompt, within the largest reply. */
  replyBudget(messages: readonly ChatMessage[], options: ReplyBudgetOptions): number;
}

// --- Text by token budget (docs/budget.md) ---------------------------------------

export interface ChunkOptions extends SpecialOptions {
  /** The most tokens a chunk may have, by its own count; at least 1. */
  maxTokens: number;
  /** About how many tokens each chunk repeats from the end of the one before; less than `maxTokens`. Default 0. */
  overlap?: number;
}

export interface Chunk {
  /** `text.slice(start, end)` of the text chunked. */
  text: string;
  /** UTF-16 offsets into the text chunked. */
  start: number;
  end: number;
  /** The chunk's own count: `count(chunk.text)`. */
  tokens: number;
}

export interface TokenOffsets {
  /** The ranks `encode` gives. */
  tokens: Uint32Array;
  /** For each rank, the UTF-16 index of the character that holds its first byte. */
  starts: Uint32Array;
}

export interface DecoderOptions {
  /** An unfinished character at `end()`, or invalid UTF-8, is an `InvalidUtf8` error instead of U+FFFD. */
  fatal?: boolean;
}

/** A streaming decoder: ranks in, text out, never a broken character. */
export interface TokenDecoder {
  /** The text the ranks complete; bytes of an unfinished character are held. A call that throws changes nothing. */
  write(tokens: Tokens): string;
  /** The rest (U+FFFD for an unfinished character, or an error when fatal); the decoder is then ready for a new stream. */
  end(): string;
}

export interface Encoding {
  /**
   * The longest prefix of `text` whose own count is at most `maxTokens`,
   * ending at a token boundary of the text's encoding and never inside a
   * character. `text` itself when it fits; `''` for 0.
   */
  truncate(text: string, maxTokens: number, options?: SpecialOptions): string;
  /** Consecutive chunks of at most `maxTokens` tokens each, covering `text`. */
  chunks(text: string, options: ChunkOptions): Chunk[];
  /** The ranks of `text`, and where in it each one starts. */
  offsets(text: string, options?: SpecialOptions): TokenOffsets;
  /** A streaming decoder whose outputs, joined, equal `decode(all, { lossy: true })`. */
  decoder(options?: DecoderOptions): TokenDecoder;
  /** The streaming decoder as a web TransformStream: ranks (arrays or single numbers) in, strings out. */
  decoderStream(options?: DecoderOptions): TransformStream<Tokens | number, string>;
}
