'use strict';
// The one place that finds and loads the native file: its path and the main
// exports loaded from it. Both entry points take it from here, so they always
// use the same binary.
//
// A build of this checkout (build/brasswick.node, made by `npm install` or
// `npm rebuild`) comes first; otherwise node-gyp-build picks the prebuilt
// binary in prebuilds/<platform>-<arch>/ that fits this process.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const localBuild = path.join(root, 'build', 'brasswick.node');

const FROM_SOURCE =
  'To build it from source, run `npm rebuild brasswick`: it needs cmake (3.25+), make, a C++20 compiler, ' +
  'pkg-config and PCRE2 (Debian: cmake make g++ pkg-config libpcre2-dev), and the four rank files ' +
  '(r50k_base, p50k_base, cl100k_base, o200k_base .ranks) in the folder named by BRASSWICK_RANKS_DIR.';

function loadError(why, cause, code) {
  const error = new Error(`brasswick: ${why}. ${FROM_SOURCE}`, { cause });
  error.code = code;
  return error;
}

let resolved = null;

// Absolute path of the native file that load() loads (and has loaded).
function bindingPath() {
  if (resolved !== null) return resolved;
  if (fs.existsSync(localBuild)) {
    resolved = localBuild;
  } else {
    try {
      resolved = require('node-gyp-build').path(root);
    } catch (error) {
      // Its message names the platform, architecture, C library and runtime it matched against.
      const target = String(error.message).split('\n')[0].replace(/^No native build was found for /, '');
      throw loadError(`no native binary fits this system (${target}): the package has no prebuilt ` +
        'binary for it and no build of its own (build/brasswick.node)', error, 'MODULE_NOT_FOUND');
    }
  }
  return resolved;
}

// The native module's exports object.
function load() {
  // Through the exports, so that `npm run test:sanitize` can point both entry
  // points at its instrumented build.
  const file = module.exports.bindingPath();
  try {
    return require(file);
  } catch (error) {
    const reason = String(error.message).split('\n')[0];
    throw loadError(`cannot load the native binary ${file} (${reason})`, error, error.code || 'ERR_DLOPEN_FAILED');
  }
}

// `path` and `exports` are the same two, looked up on first use.
module.exports = {
  bindingPath,
  load,
  get path() {
    return module.exports.bindingPath();
  },
  get exports() {
    return module.exports.load();
  },
};
