'use strict';
// Model name -> encoding name, through the main entry's model registry.
const { getTokenizer, Tokenizer } = require('../binding').exports;

const ENCODING_OF_TOKENIZER = new Map([
  [Tokenizer.O200kBase, 'o200k_base'],
  [Tokenizer.Cl100kBase, 'cl100k_base'],
  [Tokenizer.P50kBase, 'p50k_base'],
  [Tokenizer.R50kBase, 'r50k_base'],
  [Tokenizer.P50kEdit, 'p50k_edit'],
  [Tokenizer.Gpt2, 'r50k_base'],
]);

// The encoding name of a model, or undefined for a model it does not know.
function encodingForModel(model) {
  const tokenizer = getTokenizer(model);
  return tokenizer === null ? undefined : ENCODING_OF_TOKENIZER.get(tokenizer);
}

module.exports = { encodingForModel };
