'use strict';
// Shared by the test files; not a test file itself.
const assert = require('node:assert/strict');

// Asserts that `fn` throws an Error with exactly this message and code.
function throwsWith(fn, message, code) {
  assert.throws(fn, (error) => {
    assert.ok(error instanceof Error, 'an Error object');
    assert.equal(error.message, message);
    assert.equal(error.code, code);
    return true;
  });
}

// The string-conversion failure for a value rendered as `rendering`.
const textFailure = (rendering) => `Failed to convert JavaScript value \`${rendering}\` into text`;

module.exports = { throwsWith, textFailure };
