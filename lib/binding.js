'use strict';
// The one place that finds the compiled addon: its path and the main exports
// loaded from it. Everything else asks this file.
const path = require('node:path');

const addonPath = path.join(__dirname, '..', 'build', 'brasswick.node');

module.exports = {
  path: addonPath,
  exports: require(addonPath),
};
