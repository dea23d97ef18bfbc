// The `startup` section of bench/run.js: what a fresh process pays for the
// module. Each figure comes from many fresh processes, run interleaved with
// their comparisons (and with a baseline build, when --baseline=<checkout>
// names one) so that all see the same load; medians.
//
// - first encoders: the first cl100KBase() and then the first o200KBase()
//   of a process (bench/probes.js construct);
// - cold start: `node -e 0` against a process that requires the package,
//   makes o200KBase() and encodes 'hello', process start to exit;
// - footprint: resident memory (and its private part, from
//   /proc/self/smaps_rollup) of a process that made all five encoders and
//   encoded 1 MB of English, over that of `node -e 0`.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, addonPath, nowMs } = require('./common');

const PROBES = path.join(__dirname, 'probes.js');
const ROLLUP_ONLY =
  "const t=require('fs').readFileSync('/proc/self/smaps_rollup','utf8');" +
  "const kb=(f)=>Number(t.match(new RegExp('^'+f+':\\\\s+(\\\\d+) kB','m'))[1])*1024;" +
  "console.log(JSON.stringify({rss:kb('Rss'),private:kb('Private_Clean')+kb('Private_Dirty'),anonymous:kb('Anonymous')}))";

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

function node(args, env) {
  const t0 = nowMs();
  const r = spawnSync(process.execPath, args, { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 120000 });
  const ms = nowMs() - t0;
  if (r.status !== 0) throw new Error(`node ${args.join(' ').slice(0, 80)}: ${r.error?.message || r.stderr || `status ${r.status}`}`);
  const line = r.stdout.trim().split('\n').pop();
  return { ms, out: line ? JSON.parse(line) : null };
}

function builds(baseline) {
  const list = [{ name: 'this build', root, addon: addonPath() }];
  if (baseline) {
    const dir = path.resolve(baseline);
    const addon = path.join(dir, 'build', 'brasswick.node');
    if (!fs.existsSync(addon)) throw new Error(`--baseline: ${addon} is missing (build that checkout first)`);
    list.push({ name: 'baseline', root: dir, addon });
  }
  return list;
}

function runStartup(results, { quick, baseline, proseFile, fmt, fmtMs, fmtMiB, table }) {
  const list = builds(baseline);
  const rounds = quick ? 5 : 20;
  const out = { rounds, builds: {} };
  for (const b of list) out.builds[b.name] = { root: b.root, first: { cl100k_base: [], o200k_base: [] }, coldMs: [], footprint: { o200k_base: [], all: [] } };
  const node0 = { ms: [], rss: [], private: [], anonymous: [] };

  for (let i = 0; i < rounds; i++) {
    const bare = node(['-e', ROLLUP_ONLY]);
    node0.rss.push(bare.out.rss);
    node0.private.push(bare.out.private);
    node0.anonymous.push(bare.out.anonymous);
    node0.ms.push(node(['-e', '0']).ms);
    for (const b of list) {
      const o = out.builds[b.name];
      const c = node([PROBES, 'construct'], { BRASSWICK_BENCH_ADDON: b.addon }).out;
      o.first.cl100k_base.push(c.encodings.cl100k_base.firstMs);
      o.first.o200k_base.push(c.encodings.o200k_base.firstMs);
      o.coldMs.push(node(['-e', `require(${JSON.stringify(b.root)}).o200KBase().encodeOrdinary('hello')`]).ms);
      // Memory is steadier than time: a few rounds are enough.
      if (i < Math.min(rounds, 5)) {
        for (const which of ['o200k_base', 'all']) {
          o.footprint[which].push(node(['--expose-gc', PROBES, 'footprint', proseFile, which], { BRASSWICK_BENCH_ADDON: b.addon }).out);
        }
      }
    }
  }

  out.node0 = { ms: median(node0.ms), rss: median(node0.rss), private: median(node0.private), anonymous: median(node0.anonymous) };
  const rows = [];
  for (const b of list) {
    const o = out.builds[b.name];
    o.firstMs = { cl100k_base: median(o.first.cl100k_base), o200k_base: median(o.first.o200k_base) };
    o.cold = { ms: median(o.coldMs), timesNode0: median(o.coldMs) / out.node0.ms };
    o.added = {};
    for (const which of ['o200k_base', 'all']) {
      const rss = median(o.footprint[which].map((f) => f.rss));
      const priv = median(o.footprint[which].map((f) => f.private));
      const anon = median(o.footprint[which].map((f) => f.anonymous));
      o.added[which] = { rss, private: priv, anonymous: anon, addedRss: rss - out.node0.rss,
        addedPrivate: priv - out.node0.private, addedAnonymous: anon - out.node0.anonymous };
    }
    rows.push([b.name, fmtMs(o.firstMs.cl100k_base), fmtMs(o.firstMs.o200k_base), fmtMs(o.cold.ms), fmt(o.cold.timesNode0, 2),
      fmtMiB(o.added.o200k_base.addedRss), fmtMiB(o.added.o200k_base.addedPrivate), fmtMiB(o.added.o200k_base.addedAnonymous),
      fmtMiB(o.added.all.addedRss), fmtMiB(o.added.all.addedPrivate), fmtMiB(o.added.all.addedAnonymous)]);
  }
  rows.push(['node -e 0', '', '', fmtMs(out.node0.ms), '1.00', `${fmtMiB(out.node0.rss)} (RSS)`, `${fmtMiB(out.node0.private)} (private)`,
    `${fmtMiB(out.node0.anonymous)} (anonymous)`, '', '', '']);
  results.startup = out;
  table(`Fresh processes (medians of ${rounds}, interleaved): first encoders (ms), cold start (ms, process start to exit: ` +
    "require + o200KBase() + encodeOrdinary('hello')), memory added over node -e 0 by all five encoders and 1 MB of English " +
    'encoded with o200k_base or with each of the five (private: pages no other process maps now, the module image\'s ' +
    'included while no other process has it loaded; anonymous: what no process can share)',
  ['build', 'first cl100KBase', 'then first o200KBase', 'cold start ms', '× node -e 0', 'RSS + (o200k)', 'private + (o200k)',
    'anonymous + (o200k)', 'RSS + (all five)', 'private + (all five)', 'anonymous + (all five)'], rows);
}

// Targets of the section; those against the baseline only when there is one.
function startupTargets(results, add, fmt) {
  const s = results.startup;
  if (!s || s.error) return;
  const self = s.builds['this build'];
  add('require + first o200KBase() + encodeOrdinary(\'hello\') <= 1.2 × node -e 0', `${fmt(self.cold.timesNode0, 2)} ×`,
    self.cold.timesNode0 <= 1.2, `${fmt(self.cold.ms)} ms against ${fmt(s.node0.ms)} ms`);
  const base = s.builds.baseline;
  if (!base) return;
  for (const enc of ['cl100k_base', 'o200k_base']) {
    const pct = 100 * self.firstMs[enc] / base.firstMs[enc];
    add(`first ${enc} encoder <= 2 % of the baseline's`, `${fmt(pct, 2)} %`, pct <= 2,
      `${fmt(self.firstMs[enc], 3)} ms against ${fmt(base.firstMs[enc])} ms`);
  }
  // The target is the process with five encoders and one 1 MB encode; the
  // one where each of the five encodes the text (5 MB encoded, every table
  // touched) is shown beside it.
  const share = (which, field) => fmt(100 * self.added[which][field] / base.added[which][field], 0);
  const pct = 100 * self.added.o200k_base.addedRss / base.added.o200k_base.addedRss;
  add('RSS added (five encoders, 1 MB encoded) <= 60 % of the baseline\'s', `${fmt(pct, 0)} %`, pct <= 60,
    `private part ${share('o200k_base', 'addedPrivate')} %, anonymous ${share('o200k_base', 'addedAnonymous')} %; ` +
    `each of the five encoding it: RSS ${share('all', 'addedRss')} %, private ${share('all', 'addedPrivate')} %, ` +
    `anonymous ${share('all', 'addedAnonymous')} % of the baseline's`);
}

module.exports = { runStartup, startupTargets };
