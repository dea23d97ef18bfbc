// The application entry under --strict, from CommonJS and ES modules alike.
import { Encoding } from 'brasswick/encoding';
import type { EncodeOptions, EncodingError } from 'brasswick/encoding';

const enc: Encoding = Encoding.forModel('gpt-4o');
const same: Encoding = Encoding.get('o200k_base');
const names: readonly string[] = Encoding.names;
const name: string = enc.name;
const rank: number | undefined = enc.specialTokens['<|endoftext|>'];
const size: number = enc.vocabularySize + enc.maxTokenValue;

const options: EncodeOptions = { allowedSpecial: ['<|endoftext|>'], disallowedSpecial: [] };
const ranks: Uint32Array = enc.encode('hello', options);
const fromBytes: Uint32Array = enc.encode(new TextEncoder().encode('hello'), { lossy: true });
const all: Uint32Array = enc.encode('<|endoftext|>', { allowedSpecial: 'all' });
const n: number = enc.count('hello', { allowedSpecial: new Set(['<|endoftext|>']) });
const within: number | false = enc.isWithin('hello', 10);
const text: string = enc.decode(ranks) + enc.decode([1, 2, 3], { lossy: true });
const bytes: Uint8Array = enc.decodeBytes(ranks);

async function offThread(signal: AbortSignal): Promise<void> {
  const a: Uint32Array = await enc.encodeAsync('hello', { signal, allowedSpecial: 'all' });
  const b: number = await enc.countAsync(new Uint8Array(3), { lossy: true });
  const c: string = await enc.decodeAsync(a, { signal, lossy: true });
  const counts: Uint32Array = enc.countBatch(['a', new Uint8Array(1)], { threads: 4 });
  const lists: Uint32Array[] = enc.encodeBatch(['a'], { disallowedSpecial: [] });
  const later: Uint32Array = await enc.countBatchAsync(['a'], { signal });
  const lists2: Uint32Array[] = await enc.encodeBatchAsync(['a'], { threads: 2, signal });
  // @ts-expect-error threads is a number
  enc.countBatch(['a'], { threads: '2' });
  // @ts-expect-error a batch takes texts, not a text
  enc.encodeBatch('a');
  void [b, c, counts, lists, later, lists2];
}

try {
  enc.encode('<|endoftext|>');
} catch (error) {
  const failure = error as EncodingError;
  const where: number | undefined = failure.offset;
  void where;
}

// @ts-expect-error the constructor is private
new Encoding();
// @ts-expect-error numbers are not text
enc.count(42);
// @ts-expect-error allowedSpecial is 'all' or an iterable of strings
enc.encode('x', { allowedSpecial: [1, 2] });
// @ts-expect-error the name is read-only
enc.name = 'x';

void offThread;
void [same, names, name, rank, size, fromBytes, all, n, within, text, bytes];

// Text by token budget.
const cut: string = enc.truncate('hello world', 1, { disallowedSpecial: [] });
const pieces: { text: string; start: number; end: number; tokens: number }[] =
  enc.chunks('hello world', { maxTokens: 8, overlap: 2 });
const { tokens: offsetRanks, starts }: { tokens: Uint32Array; starts: Uint32Array } = enc.offsets('hello');
const decoder = enc.decoder({ fatal: true });
const streamed: string = decoder.write([24912]) + decoder.write(new Uint32Array([2375])) + decoder.end();
const stream: TransformStream<ArrayLike<number> | number, string> = enc.decoderStream();
// @ts-expect-error chunks needs maxTokens
enc.chunks('x', {});
// @ts-expect-error truncate takes a string, not bytes
enc.truncate(new Uint8Array(1), 1);
void [cut, pieces, offsetRanks, starts, streamed, stream];
