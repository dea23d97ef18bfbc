'use strict';
// Model names to their encoding, context window and largest reply. The
// figures live in models.json; this file only looks them up.
const table = require('./models.json');
const { typeError, rangeError } = require('./args');

const INFO_FIELDS = ['encoding', 'contextWindow', 'maxOutputTokens'];

function freezeInfo({ encoding, contextWindow, maxOutputTokens }) {
  return Object.freeze({ encoding, contextWindow, maxOutputTokens: maxOutputTokens ?? null });
}

const builtIn = new Map();
for (const family of table.families) {
  for (const entry of family.models) builtIn.set(entry.name, freezeInfo(entry));
}

// The entry that `name` equals, or else the longest one that it continues
// with '-': gpt-4o-mini-2024-07-18 tries itself, gpt-4o-mini-2024-07,
// gpt-4o-mini-2024 and then finds gpt-4o-mini.
function lookUpBuiltIn(name) {
  for (let end = name.length; end > 0; end = name.lastIndexOf('-', end - 1)) {
    const info = builtIn.get(name.slice(0, end));
    if (info) return info;
  }
  return undefined;
}

// A fine-tuned model, ft:<base>:<org>:<suffix>:<id>, answers as its base.
function baseOfFineTune(name) {
  if (!name.startsWith('ft:')) return undefined;
  const end = name.indexOf(':', 3);
  const base = name.slice(3, end < 0 ? name.length : end);
  return base.length > 0 ? base : undefined;
}

function checkTokenCount(value, name) {
  if (typeof value !== 'number') throw typeError(name, 'of type number', value);
  if (!Number.isSafeInteger(value) || value < 1) throw rangeError(name, 'a positive integer', value);
}

// One registry over a list of encoding names; the application entry keeps
// one. Registered names are looked up before the built-in table, so that an
// application can add a model or override one of ours.
function createModelRegistry(encodingNames) {
  const exact = new Map();
  const prefixes = []; // [prefix, info], longest first

  function registered(name) {
    const info = exact.get(name);
    if (info) return info;
    for (const [prefix, prefixInfo] of prefixes) {
      if (name.startsWith(prefix)) return prefixInfo;
    }
    return undefined;
  }

  // { encoding, contextWindow, maxOutputTokens } of a model, or undefined.
  function modelInfo(model) {
    if (typeof model !== 'string') throw typeError('model', 'of type string', model);
    const own = registered(model);
    if (own) return own;
    const base = baseOfFineTune(model);
    if (base === undefined) return lookUpBuiltIn(model);
    return registered(base) ?? lookUpBuiltIn(base);
  }

  // Adds or replaces a model ('my-model') or every model of a prefix
  // ('my-model-*': any name that begins with 'my-model-').
  function registerModel(name, info) {
    if (typeof name !== 'string') throw typeError('name', 'of type string', name);
    const isPrefix = name.endsWith('*');
    const key = isPrefix ? name.slice(0, -1) : name;
    if (key.length === 0 || key.includes('*')) {
      throw rangeError('name', "a model name, or a prefix followed by one '*'", name);
    }
    if (info === null || typeof info !== 'object' || Array.isArray(info)) {
      throw typeError('info', 'of type object', info);
    }
    for (const field of Object.keys(info)) {
      if (!INFO_FIELDS.includes(field)) {
        throw rangeError('info', `an object of ${INFO_FIELDS.join(', ')}; ${JSON.stringify(field)} is none of them`, info);
      }
    }
    const { encoding, contextWindow, maxOutputTokens } = info;
    if (typeof encoding !== 'string') throw typeError('info.encoding', 'of type string', encoding);
    if (!encodingNames.includes(encoding)) {
      throw rangeError('info.encoding', `one of ${encodingNames.join(', ')}`, encoding);
    }
    checkTokenCount(contextWindow, 'info.contextWindow');
    if (maxOutputTokens !== undefined && maxOutputTokens !== null) {
      checkTokenCount(maxOutputTokens, 'info.maxOutputTokens');
      if (maxOutputTokens > contextWindow) {
        throw rangeError('info.maxOutputTokens', `at most info.contextWindow (${contextWindow})`, maxOutputTokens);
      }
    }
    const frozen = freezeInfo({ encoding, contextWindow, maxOutputTokens });
    if (!isPrefix) {
      exact.set(key, frozen);
      return;
    }
    const at = prefixes.findIndex(([prefix]) => prefix === key);
    if (at >= 0) prefixes.splice(at, 1);
    prefixes.push([key, frozen]);
    prefixes.sort((a, b) => b[0].length - a[0].length);
  }

  return { modelInfo, registerModel };
}

module.exports = { createModelRegistry, table };
