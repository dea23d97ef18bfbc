'use strict';
// The application face of the addon: the same file loaded once more while a
// marker is set on the global object, which makes the module entry fill the
// exports with the face's functions instead of the main exports (those stay
// as they are). Each load gets its own Node-API environment, in every thread.
// The marker lives only for the synchronous load, so no other code sees it.
const binding = require('../binding');

const MARKER = 'brasswick:application';

function loadFace() {
  const holder = { exports: {} };
  Object.defineProperty(globalThis, MARKER, { value: true, configurable: true, enumerable: false });
  try {
    process.dlopen(holder, binding.path);
  } finally {
    delete globalThis[MARKER];
  }
  if (typeof holder.exports.count !== 'function') {
    throw new Error(`brasswick: ${binding.path} did not provide the application functions`);
  }
  return holder.exports;
}

module.exports = loadFace();
