'use strict';
// enc.countChat and enc.replyBudget: the token cost of chat messages in the
// shapes of the OpenAI chat API, and what a model's context leaves for the
// reply. docs/models.md says which parts of a count are exact and which are
// estimates.
const { Encoding, internals } = require('./encoding');
const { modelInfo } = require('./registry');

const { args, idOf, native, unknownEncoding } = internals;

// The frame of the chat format, as in the main entry's numTokensFromMessages:
// each message is <start>role<sep>content<end>, a name costs one token more,
// and the reply is primed with <start>assistant<sep>. gpt-3.5-turbo-0301
// framed messages with one token more and put the name in place of the role.
const FRAMING = Object.freeze({ perMessage: 3, perName: 1 });
const FRAMING_0301 = Object.freeze({ perMessage: 4, perName: -1 });
const REPLY_PRIMING = 3;
// Estimate: what the frame of one function or tool call adds beyond the
// tokens of its name and arguments.
const PER_CALL = 3;

function framingOf(model) {
  if (model === undefined) return FRAMING;
  const base = model.startsWith('ft:') ? model.slice(3) : model;
  return /^gpt-3\.5-turbo-0301(?:$|[-:])/.test(base) ? FRAMING_0301 : FRAMING;
}

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isAbsent = (value) => value === undefined || value === null;

// Counts of one conversation: the encoding and the options of the call.
class Tally {
  constructor(id, framing, partTokens) {
    this.id = id;
    this.framing = framing;
    this.partTokens = partTokens;
  }

  // Special-token texts in a message are ordinary text, as the service
  // encodes them.
  text(value, name) {
    if (typeof value !== 'string') throw args.typeError(name, 'of type string', value);
    return value.length === 0 ? 0 : native.count(this.id, value, false, null, []);
  }

  part(part, name) {
    if (!isRecord(part)) throw args.typeError(name, 'a content part object', part);
    const { type } = part;
    if (typeof type !== 'string') throw args.typeError(`${name}.type`, 'of type string', type);
    if (type === 'text') return this.text(part.text, `${name}.text`);
    if (type === 'refusal') return this.text(part.refusal, `${name}.refusal`);
    const shown = JSON.stringify(type.length > 40 ? `${type.slice(0, 40)}...` : type);
    const rule = this.partTokens === undefined || !Object.hasOwn(this.partTokens, type)
      ? undefined
      : this.partTokens[type];
    if (rule === undefined) {
      const error = new Error(`${name} is a content part of type ${shown}, which has no text to count: ` +
        `give its cost with the option partTokens: { ${shown}: tokens or (part) => tokens }`);
      error.code = 'UncountedContent';
      throw error;
    }
    const tokens = typeof rule === 'function' ? rule(part) : rule;
    if (!Number.isSafeInteger(tokens) || tokens < 0) {
      throw args.rangeError(`options.partTokens[${shown}]`, `a non-negative integer for ${name}`, tokens);
    }
    return tokens;
  }

  content(content, name) {
    if (isAbsent(content)) return 0;
    if (typeof content === 'string') return this.text(content, name);
    if (!Array.isArray(content)) throw args.typeError(name, 'a string, null or an array of content parts', content);
    let tokens = 0;
    for (let j = 0; j < content.length; j += 1) tokens += this.part(content[j], `${name}[${j}]`);
    return tokens;
  }

  // { name, arguments }: a function_call, or the function of a tool call.
  call(call, name) {
    if (!isRecord(call)) throw args.typeError(name, 'an object with name and arguments', call);
    return PER_CALL + this.text(call.name, `${name}.name`) + this.text(call.arguments, `${name}.arguments`);
  }

  toolCalls(calls, name) {
    if (isAbsent(calls)) return 0;
    if (!Array.isArray(calls)) throw args.typeError(name, 'an array of tool calls', calls);
    let tokens = 0;
    for (let j = 0; j < calls.length; j += 1) {
      const call = calls[j];
      const at = `${name}[${j}]`;
      if (!isRecord(call)) throw args.typeError(at, 'a tool call object', call);
      if (!isAbsent(call.id) && typeof call.id !== 'string') throw args.typeError(`${at}.id`, 'of type string', call.id);
      const type = call.type ?? 'function';
      if (type === 'function') {
        tokens += this.call(call.function, `${at}.function`);
      } else if (type === 'custom') {
        const custom = call.custom;
        if (!isRecord(custom)) throw args.typeError(`${at}.custom`, 'an object with name and input', custom);
        tokens += PER_CALL + this.text(custom.name, `${at}.custom.name`) + this.text(custom.input, `${at}.custom.input`);
      } else {
        throw args.typeError(`${at}.type`, '"function" or "custom"', type);
      }
    }
    return tokens;
  }

  message(message, i) {
    const at = `messages[${i}]`;
    if (!isRecord(message)) throw args.typeError(at, 'a message object', message);
    let tokens = this.framing.perMessage + this.text(message.role, `${at}.role`);
    tokens += this.content(message.content, `${at}.content`);
    if (!isAbsent(message.refusal)) tokens += this.text(message.refusal, `${at}.refusal`);
    if (!isAbsent(message.name)) tokens += this.text(message.name, `${at}.name`) + this.framing.perName;
    tokens += this.toolCalls(message.tool_calls, `${at}.tool_calls`);
    const snake = message.function_call;
    const camel = message.functionCall;
    if (!isAbsent(snake) && !isAbsent(camel)) {
      throw args.typeError(`${at}.functionCall`, 'absent when function_call is given', camel);
    }
    if (!isAbsent(snake)) tokens += this.call(snake, `${at}.function_call`);
    if (!isAbsent(camel)) tokens += this.call(camel, `${at}.functionCall`);
    const id = message.tool_call_id;
    if (message.role === 'tool' ? typeof id !== 'string' : !isAbsent(id) && typeof id !== 'string') {
      throw args.typeError(`${at}.tool_call_id`, 'of type string', id);
    }
    return tokens;
  }
}

function checkPartTokens(value) {
  if (value === undefined) return undefined;
  if (!isRecord(value)) throw args.typeError('options.partTokens', 'of type object', value);
  for (const [type, rule] of Object.entries(value)) {
    if (typeof rule !== 'function' && !(Number.isSafeInteger(rule) && rule >= 0)) {
      throw args.typeError(`options.partTokens[${JSON.stringify(type)}]`, 'a non-negative integer or a function', rule);
    }
  }
  return value;
}

// The info of options.model, checked against the encoding that counts.
function modelOf(enc, model, required) {
  if (model === undefined) {
    if (required) throw args.typeError('options.model', 'of type string', model);
    return undefined;
  }
  if (typeof model !== 'string') throw args.typeError('options.model', 'of type string', model);
  const info = modelInfo(model);
  if (!info) throw unknownEncoding('model', model);
  if (info.encoding !== enc.name) {
    const shown = JSON.stringify(model.length > 200 ? `${model.slice(0, 200)}…` : model);
    const error = new Error(`Model ${shown} uses ${info.encoding}, not ${enc.name}: count with Encoding.forModel(${shown})`);
    error.code = 'EncodingMismatch';
    throw error;
  }
  return info;
}

function countWith(enc, messages, opts) {
  const id = idOf(enc);
  if (!Array.isArray(messages)) throw args.typeError('messages', 'an array of message objects', messages);
  const tally = new Tally(id, framingOf(opts.model), checkPartTokens(opts.partTokens));
  let total = REPLY_PRIMING;
  for (let i = 0; i < messages.length; i += 1) total += tally.message(messages[i], i);
  return total;
}

internals.defineMethods(Encoding, {
  /** Tokens that chat messages cost as a prompt, reply priming included. */
  countChat(messages, options) {
    idOf(this);
    const opts = args.checkOptions(options);
    modelOf(this, opts.model, false);
    return countWith(this, messages, opts);
  },

  /**
   * Tokens left for the reply: what the model's context window leaves after
   * the messages, at most the model's largest reply and options.maxOutputTokens.
   */
  replyBudget(messages, options) {
    idOf(this);
    const opts = args.checkOptions(options);
    const info = modelOf(this, opts.model, true);
    let cap = info.maxOutputTokens ?? Infinity;
    if (opts.maxOutputTokens !== undefined) {
      cap = Math.min(cap, args.checkLimit(opts.maxOutputTokens, 'options.maxOutputTokens'));
    }
    const used = countWith(this, messages, opts);
    return Math.min(cap, Math.max(0, info.contextWindow - used));
  },
});

module.exports = { FRAMING, REPLY_PRIMING, PER_CALL };
