'use strict';
// The native module's exports object, unchanged.
module.exports = require('./lib/binding').exports;

// Never runs: it names the exports for Node's CommonJS export scanner, which
// cannot look into the .node file, so that `import { o200KBase } from
// 'brasswick'` works from ES modules too.
/* eslint-disable no-undef, no-constant-binary-expression */
0 && (module.exports = {
  getContextSize, getTokenizer, numTokensFromMessages, cl100KBase, o200KBase, p50KBase, p50KEdit,
  r50KBase, getBpeFromModel, getBpeFromTokenizer, getChatCompletionMaxTokens, getCompletionMaxTokens,
  Tokenizer, END_OF_PROMPT, END_OF_TEXT, FIM_MIDDLE, FIM_PREFIX, FIM_SUFFIX, CoreBPE, TokenIterator,
});
