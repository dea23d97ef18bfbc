'use strict';
// `require('brasswick/encoding')`. A file that adds methods to Encoding is
// required here, after the class.
const { Encoding } = require('./encoding');
const { modelInfo, registerModel } = require('./registry');
require('./budget');
require('./chat');

module.exports = { Encoding, modelInfo, registerModel };
