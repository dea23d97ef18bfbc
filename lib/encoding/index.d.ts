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

/** An error of the entry; `code` tells the failures apart. */
export interface EncodingError extends Error {
  code: 'UnknownEncoding' | 'UnknownModel' | 'DisallowedSpecialToken' | 'InvalidUtf8' | 'UnknownToken' |
    'AbortError' | 'GenericFailure' | string;
  /** DisallowedSpecialToken: the token's text. */
  token?: string;
  /** DisallowedSpecialToken: UTF-16 offset in a string, byte offset in bytes. */
  offset?: number;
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
}
