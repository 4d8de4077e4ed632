'use strict';
// Parser comparison test: runs every command of the corpus through the bash-ast tool and
// through the reference grammar, and compares node types (anonymous leaves included), nesting
// and byte ranges.
// Usage: node compare.js BASH_AST_BINARY CORPUS_FILE [--verbose]
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { sexpr } = require('./oracle');
const { knownDifferences } = require('./known_differences');

function readCorpus(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const cmds = [];
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    if (l.startsWith('#%') || l === '') continue;
    if (l === '<<<<') {
      const block = [];
      for (i++; i < lines.length && lines[i] !== '>>>>'; i++) block.push(lines[i]);
      cmds.push(block.join('\n') + '\n');
      continue;
    }
    cmds.push(l);
  }
  return cmds;
}

async function main() {
  const [tool, corpusFile] = process.argv.slice(2);
  const verbose = process.argv.includes('--verbose');
  const cmds = readCorpus(corpusFile);
  const tmp = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'bash-ast-')), 'corpus.bin');
  fs.writeFileSync(tmp, cmds.join('\0'));
  const ours = execFileSync(tool, ['-0', '--ranges', '--anonymous', tmp], { encoding: 'utf8', maxBuffer: 64 << 20 }).split('\n');
  fs.rmSync(path.dirname(tmp), { recursive: true });
  const known = new Map(knownDifferences.map((k) => [k.input, k.reason]));
  let failures = 0;
  let expected = 0;
  let refErrors = 0;
  let cleanEqual = 0;
  const seenKnown = new Set();
  for (let i = 0; i < cmds.length; i++) {
    const ref = await sexpr(cmds[i], { ranges: true, anonymous: true });
    const got = ours[i];
    const same = got === ref;
    const refClean = !/\((ERROR|MISSING)\b/.test(ref);
    if (!refClean) refErrors++;
    else if (same) cleanEqual++;
    if (known.has(cmds[i])) {
      seenKnown.add(cmds[i]);
      if (same) {
        failures++;
        console.log(`STALE known difference (now equal): ${JSON.stringify(cmds[i])}`);
      } else {
        expected++;
        if (verbose) console.log(`known: ${JSON.stringify(cmds[i])}\n  ours:      ${got}\n  reference: ${ref}`);
      }
      continue;
    }
    if (!same) {
      failures++;
      console.log(`MISMATCH ${JSON.stringify(cmds[i])}\n  ours:      ${got}\n  reference: ${ref}`);
    }
  }
  for (const k of known.keys()) {
    if (!seenKnown.has(k)) {
      failures++;
      console.log(`known difference not in the corpus: ${JSON.stringify(k)}`);
    }
  }
  console.log(`${cmds.length} commands, ${cmds.length - expected - failures} equal, ${expected} known differences, ${failures} failures`);
  const clean = cmds.length - refErrors;
  const pct = clean ? ((100 * cleanEqual) / clean).toFixed(1) : '100.0';
  console.log(`agreement where the reference parses without errors: ${cleanEqual}/${clean} (${pct}%); ${refErrors} commands the reference marks with errors`);
  process.exit(failures ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
