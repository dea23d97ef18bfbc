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

// Deno refuses file, environment and dlopen access without its permission flags.
const DENO_PERMISSIONS = 'Deno loads native modules with --allow-read --allow-env --allow-ffi (or -A).';
const refused = (error) => error !== null && typeof error === 'object' && error.name === 'NotCapable';

function loadError(why, cause, code) {
  const advice = refused(cause) ? DENO_PERMISSIONS : FROM_SOURCE;
  const error = new Error(`brasswick: ${why}. ${advice}`, { cause });
  error.code = code;
  return error;
}

const firstLine = (error) => String(error && error.message).split('\n')[0];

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
      const message = firstLine(error);
      const notFound = /^No native build was found for /;
      if (!notFound.test(message)) {
        throw loadError(`cannot look for the native binary (${message})`, error, error.code || 'MODULE_NOT_FOUND');
      }
      // Its message names the platform, architecture, C library and runtime it matched against.
      throw loadError(`no native binary fits this system (${message.replace(notFound, '')}): the package has ` +
        'no prebuilt binary for it and no build of its own (build/brasswick.node)', error, 'MODULE_NOT_FOUND');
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
    throw loadError(`cannot load the native binary ${file} (${firstLine(error)})`, error,
      error.code || 'ERR_DLOPEN_FAILED');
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
