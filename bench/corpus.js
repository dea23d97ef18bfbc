#!/usr/bin/env node
// Builds the benchmark texts into bench/corpus/ from documents that Debian
// packages install: prose (license texts, package documentation, English
// manual pages), source code (examples shipped as documentation, C headers,
// the Python standard library) and text in non-Latin scripts (translated
// manual pages and the translations in gettext catalogues; Debian has no
// manual pages in Arabic or Devanagari scripts). Only the recipe is kept in
// the repository: the texts differ from machine to machine, which is why every
// figure of the benchmark is quoted as a ratio measured in the same run.
//
//   node bench/corpus.js [--force] [--install]
//
// --install (as root) apt-gets translated manual pages and iso-codes when a
// script has too little text; without it a short script is repeated and the
// manifest says so.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');

// Bump when the recipe changes, so that run.js rebuilds stale texts.
const RECIPE_VERSION = 2;
const DEFAULT_DIR = path.join(__dirname, 'corpus');
const TEXT_BYTES = 3 * 1000 * 1000;
// Below this much text a script is repeated (or topped up with --install).
const SCRIPT_MIN_BYTES = 200 * 1000;
const APT_PACKAGES = ['manpages-ja', 'manpages-zh', 'manpages-ru', 'manpages-uk', 'iso-codes'];

const utf8 = new TextDecoder('utf-8', { fatal: true });

function readText(file) {
  let data;
  try {
    data = fs.readFileSync(file);
    if (file.endsWith('.gz')) data = zlib.gunzipSync(data);
  } catch {
    return null;
  }
  try {
    return utf8.decode(data);
  } catch {
    return null; // not UTF-8: some old translated pages are in legacy charsets
  }
}

function walk(dir, accept, out = []) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return out;
  }
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, accept, out);
    else if ((e.isFile() || e.isSymbolicLink()) && accept(p)) out.push(p);
  }
  return out;
}

// --- roff to plain text -------------------------------------------------------
// Good enough for benchmark text: keeps the words of a manual page, drops the
// layout requests and escapes. It does not try to be a formatter.
const TEXT_MACROS = new Set(['SH', 'SS', 'B', 'I', 'BR', 'BI', 'IB', 'IR', 'RB', 'RI', 'SM', 'SB', 'IP', 'TP', 'OP',
  'Nm', 'Nd', 'Sh', 'Ss', 'Pp', 'Fl', 'Ar', 'Op', 'Xr', 'Em', 'Dq', 'Sq', 'Ql', 'It', 'Cm', 'Pa', 'Va', 'Ev', 'Li']);
const NAMED_GLYPHS = { em: '—', en: '–', aq: "'", dq: '"', bu: '•', co: '©', lq: '“', rq: '”', oq: '‘', cq: '’',
  hy: '-', mi: '-', ga: '`', ha: '^', ti: '~', rg: '®', tm: '™', de: '°', mu: '×', '<=': '≤', '>=': '≥', '->': '→' };

function roffEscapes(line) {
  return line
    .replace(/\\f(\[[^\]]*\]|\(..|.)/g, '')
    .replace(/\\\*(\[[^\]]*\]|\(..|.)/g, '')
    .replace(/\\s[+-]?\d+/g, '')
    .replace(/\\[Nh v w]'[^']*'/g, '')
    .replace(/\\\((..)/g, (_, n) => NAMED_GLYPHS[n] ?? '')
    .replace(/\\\[([^\]]*)\]/g, (_, n) => NAMED_GLYPHS[n] ?? '')
    .replace(/\\[&%c|^:)]/g, '')
    .replace(/\\[ ~0]/g, ' ')
    .replace(/\\-/g, '-')
    .replace(/\\e/g, '\\')
    .replace(/\\(.)/g, '$1');
}

function roffToText(source) {
  const out = [];
  let skipping = null; // end request of a block whose lines are not text
  for (const line of source.split('\n')) {
    if (skipping) {
      if (line.startsWith(skipping)) skipping = null;
      continue;
    }
    if (/^[.']\s*\\"/.test(line)) continue;
    const request = /^[.']\s*(\S+)\s*(.*)$/.exec(line);
    if (request) {
      const [, name, args] = request;
      if (name === 'TS') skipping = '.TE';
      else if (name === 'de' || name === 'de1' || name === 'am') skipping = '..';
      else if (name === 'EQ') skipping = '.EN';
      else if (TEXT_MACROS.has(name) && args) out.push(roffEscapes(args.replace(/"/g, '')));
      continue;
    }
    out.push(roffEscapes(line));
  }
  return out.join('\n').replace(/\n{3,}/g, '\n\n');
}

// --- gettext catalogues -------------------------------------------------------
// The translations (msgstr) of a .mo file, plural forms split apart.
function moTranslations(file) {
  let buf;
  try {
    buf = fs.readFileSync(file);
  } catch {
    return [];
  }
  if (buf.length < 28) return [];
  const magic = buf.readUInt32LE(0);
  const u32 = magic === 0x950412de ? (o) => buf.readUInt32LE(o) : magic === 0xde120495 ? (o) => buf.readUInt32BE(o) : null;
  if (!u32) return [];
  const count = u32(8);
  const table = u32(16);
  const out = [];
  try {
    for (let i = 0; i < count; i++) {
      const len = u32(table + 8 * i);
      const off = u32(table + 8 * i + 4);
      if (off + len > buf.length) return out;
      const text = utf8.decode(buf.subarray(off, off + len));
      if (i === 0 && /charset=/i.test(text) && !/charset=utf-8/i.test(text)) return [];
      if (text.startsWith('Project-Id-Version') || text.startsWith('Content-Type')) continue; // the header entry
      for (const form of text.split('\0')) if (form.trim()) out.push(form.replace(/_(?=\p{L})/gu, ''));
    }
  } catch {
    return out; // a catalogue in another charset: keep what decoded
  }
  return out;
}

// --- selection ------------------------------------------------------------------
const hash = (s) => crypto.createHash('sha256').update(s).digest('hex');

// Takes whole documents round-robin from several source lists (so that every
// prefix of the text is a mix), skips duplicates, caps each document, and stops
// at `bytes`. Returns the text and the files it used.
function fillRoundRobin(lists, bytes, perFileCap, accept) {
  const seen = new Set();
  const parts = [];
  const used = [];
  let size = 0;
  const cursors = lists.map(() => 0);
  for (let progress = true; progress && size < bytes;) {
    progress = false;
    for (let l = 0; l < lists.length && size < bytes; l++) {
      while (cursors[l] < lists[l].files.length) {
        const file = lists[l].files[cursors[l]++];
        let text = lists[l].read(file);
        if (!text || !accept(text)) continue;
        const digest = hash(text);
        if (seen.has(digest)) continue;
        seen.add(digest);
        if (Buffer.byteLength(text) > perFileCap) text = cutBytes(text, perFileCap);
        parts.push(text.endsWith('\n') ? text : text + '\n');
        used.push(file);
        size += Buffer.byteLength(parts[parts.length - 1]);
        progress = true;
        break;
      }
    }
  }
  return { text: cutBytes(parts.join('\n'), bytes), files: used };
}

// The longest prefix of whole lines (or, failing that, whole characters) that
// fits in `bytes` of UTF-8.
function cutBytes(text, bytes) {
  const buf = Buffer.from(text, 'utf8');
  if (buf.length <= bytes) return text;
  let end = buf.lastIndexOf(0x0a, bytes - 1) + 1;
  if (end <= 0) {
    end = bytes;
    while (end > 0 && (buf[end] & 0xc0) === 0x80) end--;
  }
  return buf.subarray(0, end).toString('utf8');
}

function asciiShare(text, re) {
  const n = text.length || 1;
  return (text.match(re) || []).length / n;
}

// Tab, line feed and carriage return count as plain text here.
// eslint-disable-next-line no-control-regex
const isProse = (t) => t.length > 500 && asciiShare(t, /[a-z ]/g) > 0.72 && asciiShare(t, /[^\x09\x0a\x0d\x20-\x7e]/g) < 0.01;
// eslint-disable-next-line no-control-regex
const isCode = (t) => t.length > 300 && asciiShare(t, /[{}();=<>[\]#$]/g) > 0.02 && asciiShare(t, /[^\x09\x0a\x0d\x20-\x7e]/g) < 0.01;

function buildProse(bytes) {
  const licenses = walk('/usr/share/common-licenses', () => true);
  const docs = walk('/usr/share/doc', (p) => {
    const base = path.basename(p).replace(/\.gz$/, '');
    return /^(README|NEWS|FAQ|TODO|AUTHORS|THANKS|HACKING|CONTRIBUTING|copyright)/i.test(base) || /\.(txt|md|rst)$/i.test(base);
  }).filter((p) => !/changelog/i.test(p));
  const man = ['man1', 'man5', 'man7', 'man8'].flatMap((d) => walk(path.join('/usr/share/man', d), (p) => /\.gz$|\.\d\w*$/.test(p)));
  return fillRoundRobin([
    { files: licenses, read: readText },
    { files: docs, read: readText },
    { files: man, read: (p) => { const t = readText(p); return t && roffToText(t); } },
  ], bytes, 200 * 1000, isProse);
}

function buildCode(bytes) {
  const codeExt = /\.(c|h|cc|cpp|hpp|py|pl|pm|sh|js|rb|pas|pp|go|rs|java|tcl|awk|el|lua|cmake|mk)(\.gz)?$/i;
  const docCode = walk('/usr/share/doc', (p) => codeExt.test(p));
  const headers = walk('/usr/include', (p) => /\.(h|hpp|hh)$/.test(p));
  const python = walk('/usr/lib', (p) => /\/python3[.\d]*\/[^/]+\.py$/.test(p) && !p.includes('/test'));
  const perl = walk('/usr/share/perl5', (p) => /\.pm$/.test(p));
  return fillRoundRobin([
    { files: docCode, read: readText },
    { files: headers, read: readText },
    { files: python, read: readText },
    { files: perl, read: readText },
  ], bytes, 64 * 1000, isCode);
}

// Each script: translated manual pages and gettext catalogues of its languages.
const SCRIPTS = [
  { name: 'CJK', re: /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/gu,
    langs: ['ja', 'zh_CN', 'zh_TW', 'zh_HK', 'ko'] },
  { name: 'Cyrillic', re: /\p{Script=Cyrillic}/gu, langs: ['ru', 'uk', 'bg', 'sr', 'be', 'mk', 'kk'] },
  { name: 'Arabic', re: /\p{Script=Arabic}/gu, langs: ['ar', 'fa', 'ur', 'ckb', 'ps', 'ug', 'sd'] },
  { name: 'Devanagari', re: /\p{Script=Devanagari}/gu, langs: ['hi', 'mr', 'ne', 'mai', 'kok', 'sa'] },
];

// Lines whose letters are mostly of the script: drops option lists, command
// names and untranslated messages.
function scriptLines(text, re) {
  return text.split('\n').filter((line) => {
    const letters = (line.match(/\p{L}/gu) || []).length;
    return letters >= 2 && (line.match(re) || []).length >= 0.5 * letters;
  });
}

function scriptText(script) {
  const lines = [];
  const files = [];
  const seen = new Set();
  const add = (file, text) => {
    let kept = 0;
    for (const line of scriptLines(text, script.re)) {
      const key = line.trim();
      if (seen.has(key)) continue;
      seen.add(key);
      lines.push(line);
      kept++;
    }
    if (kept) files.push(file);
  };
  for (const lang of script.langs) {
    for (const file of walk(path.join('/usr/share/man', lang), () => true)) {
      const t = readText(file);
      if (t) add(file, roffToText(t));
    }
    for (const file of walk(path.join('/usr/share/locale', lang, 'LC_MESSAGES'), (p) => p.endsWith('.mo'))) {
      add(file, moTranslations(file).join('\n'));
    }
  }
  return { lines, files, bytes: Buffer.byteLength(lines.join('\n')) };
}

// Interleaves the scripts in blocks of about 4 KB, each script getting an equal
// share; a script with too little text is repeated.
function buildNonLatin(bytes, found) {
  const share = Math.floor(bytes / found.length);
  const streams = found.map((s) => ({ ...s, pos: 0, emitted: 0, repeated: false }));
  const blocks = [];
  let size = 0;
  for (let live = true; live && size < bytes;) {
    live = false;
    for (const s of streams) {
      if (!s.lines.length || s.emitted >= share) continue;
      live = true;
      let block = 0;
      while (block < 4096 && s.emitted < share) {
        if (s.pos === s.lines.length) {
          s.pos = 0;
          s.repeated = true;
        }
        const line = s.lines[s.pos++] + '\n';
        blocks.push(line);
        block += Buffer.byteLength(line);
        s.emitted += Buffer.byteLength(line);
      }
      size += block;
    }
  }
  return {
    text: cutBytes(blocks.join(''), bytes),
    scripts: streams.map((s) => ({ name: s.name, sourceBytes: s.bytes, files: s.files.length, repeated: s.repeated })),
    files: streams.flatMap((s) => s.files),
  };
}

function aptInstall(packages) {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return false;
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  const update = spawnSync('apt-get', ['update', '-qq'], { stdio: 'inherit', env });
  if (update.status !== 0) return false;
  const r = spawnSync('apt-get', ['install', '-y', '-qq', '--no-install-recommends', ...packages], { stdio: 'inherit', env });
  return r.status === 0;
}

function gatherScripts(install, log) {
  let found = SCRIPTS.map((s) => ({ name: s.name, ...scriptText(s) }));
  const short = found.filter((s) => s.bytes < SCRIPT_MIN_BYTES).map((s) => s.name);
  if (short.length && install) {
    log(`corpus: little ${short.join(', ')} text installed; apt-get install ${APT_PACKAGES.join(' ')}`);
    if (aptInstall(APT_PACKAGES)) found = SCRIPTS.map((s) => ({ name: s.name, ...scriptText(s) }));
    else log('corpus: apt-get install failed or not root; going on with what is installed');
  }
  for (const s of found.filter((f) => f.bytes < SCRIPT_MIN_BYTES)) {
    log(`corpus: only ${s.bytes} bytes of ${s.name} text found; it is repeated to fill its share.` +
      ` For more, run as root: node bench/corpus.js --force --install (apt-get install ${APT_PACKAGES.join(' ')})`);
  }
  const usable = found.filter((s) => s.bytes > 0);
  if (!usable.length) throw new Error('corpus: no text in a non-Latin script found under /usr/share/man or /usr/share/locale');
  return usable;
}

function manifestPath(dir) {
  return path.join(dir, 'manifest.json');
}

function readManifest(dir) {
  try {
    const m = JSON.parse(fs.readFileSync(manifestPath(dir), 'utf8'));
    if (m.recipe !== RECIPE_VERSION) return null;
    for (const t of m.texts) {
      if (!fs.existsSync(path.join(dir, t.file))) return null;
    }
    return m;
  } catch {
    return null;
  }
}

// Builds the texts unless an up-to-date set is already there. Returns the
// manifest: for each text its file, size, digest and sources.
function buildCorpus({ dir = DEFAULT_DIR, force = false, install = false, bytes = TEXT_BYTES, log = console.error } = {}) {
  if (!force) {
    const m = readManifest(dir);
    if (m && m.textBytes === bytes) return m;
  }
  const started = Date.now();
  fs.mkdirSync(dir, { recursive: true });
  const prose = buildProse(bytes);
  const code = buildCode(bytes);
  const scripts = gatherScripts(install, log);
  const nonLatin = buildNonLatin(bytes, scripts);
  // One script family each, a third of the size, for the engine bench.
  const scriptBytes = Math.floor(bytes / 3);
  const only = (...names) => buildNonLatin(scriptBytes, scripts.filter((s) => names.includes(s.name)));
  const texts = [];
  for (const [name, built, extra] of [
    ['prose', prose, {}],
    ['code', code, {}],
    ['nonlatin', nonLatin, { scripts: nonLatin.scripts }],
    ...[['cyrillic', only('Cyrillic')], ['cjk', only('CJK')], ['arabic_devanagari', only('Arabic', 'Devanagari')]]
      .filter(([, built]) => built.text.length > 0)
      .map(([name, built]) => [name, built, { scripts: built.scripts }]),
  ]) {
    const file = `${name}.txt`;
    fs.writeFileSync(path.join(dir, file), built.text);
    const size = Buffer.byteLength(built.text);
    const wanted = extra.scripts && name !== 'nonlatin' ? scriptBytes : bytes;
    if (size < wanted / 2) log(`corpus: ${name} text is only ${size} bytes (wanted ${wanted})`);
    texts.push({ name, file, bytes: size, sha256: hash(built.text), sourceFiles: built.files.length, ...extra,
      sources: built.files });
  }
  const manifest = { recipe: RECIPE_VERSION, textBytes: bytes, builtMs: Date.now() - started, texts };
  fs.writeFileSync(manifestPath(dir), JSON.stringify(manifest, null, 1) + '\n');
  return manifest;
}

// Reads the texts as { prose, code, nonlatin, cyrillic, cjk, arabic_devanagari } strings.
function loadCorpus(dir = DEFAULT_DIR) {
  const m = buildCorpus({ dir });
  const out = {};
  for (const t of m.texts) out[t.name] = fs.readFileSync(path.join(dir, t.file), 'utf8');
  return { manifest: m, texts: out };
}

module.exports = { buildCorpus, loadCorpus, roffToText, moTranslations, DEFAULT_DIR };

if (require.main === module) {
  const args = new Set(process.argv.slice(2));
  const m = buildCorpus({ force: args.has('--force'), install: args.has('--install') });
  for (const t of m.texts) {
    const scripts = t.scripts ? ' (' + t.scripts.map((s) => `${s.name}${s.repeated ? ' repeated' : ''}`).join(', ') + ')' : '';
    console.log(`${t.file}: ${t.bytes} bytes from ${t.sourceFiles} files${scripts}`);
  }
  console.log(`corpus in ${path.relative(process.cwd(), DEFAULT_DIR) || '.'} (${m.builtMs} ms)`);
}
