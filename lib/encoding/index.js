'use strict';
// `require('brasswick/encoding')`. A file that adds methods to Encoding is
// required here, after the class.
const { Encoding } = require('./encoding');
require('./budget');

module.exports = { Encoding };
