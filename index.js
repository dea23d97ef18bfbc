'use strict';
// The native module's exports object, unchanged.
module.exports = require('./build/brasswick.node');
