'use strict';
// Model name -> encoding and limits: the model table of ./models.json, with
// what the application registers; then, for their encoding only, the older
// names the main entry's registry knows (text-davinci-003, gpt2, ...).
const { getTokenizer, Tokenizer } = require('../binding').exports;
const native = require('./native');
const { createModelRegistry } = require('./models');

const ENCODING_OF_TOKENIZER = new Map([
  [Tokenizer.O200kBase, 'o200k_base'],
  [Tokenizer.Cl100kBase, 'cl100k_base'],
  [Tokenizer.P50kBase, 'p50k_base'],
  [Tokenizer.R50kBase, 'r50k_base'],
  [Tokenizer.P50kEdit, 'p50k_edit'],
  [Tokenizer.Gpt2, 'r50k_base'],
]);

const { modelInfo, registerModel } = createModelRegistry(Object.freeze(native.encodingNames()));

// The encoding name of a model, or undefined for a model neither knows.
function encodingForModel(model) {
  const info = modelInfo(model);
  if (info) return info.encoding;
  const tokenizer = getTokenizer(model);
  return tokenizer === null ? undefined : ENCODING_OF_TOKENIZER.get(tokenizer);
}

module.exports = { encodingForModel, modelInfo, registerModel };
