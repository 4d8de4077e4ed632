'use strict';
// Reference printer: parses bash commands with the public tree-sitter bash grammar and prints
// one S-expression line per command, in the notation of the bash-ast test tool:
//   (type [start-end] children...)   named nodes, ranges in UTF-8 bytes with --ranges
//   "text"[start-end]                anonymous leaves, only with --anonymous
// Usage: node oracle.js [-0] [--ranges] [--anonymous] [FILE]   (standard input without FILE)
const fs = require('fs');
const path = require('path');
const { Parser, Language } = require('web-tree-sitter');

let parserPromise = null;

function getParser() {
  if (!parserPromise) {
    parserPromise = (async () => {
      await Parser.init();
      const wasm = path.join(path.dirname(require.resolve('tree-sitter-bash/package.json')), 'tree-sitter-bash.wasm');
      const lang = await Language.load(wasm);
      const parser = new Parser();
      parser.setLanguage(lang);
      return parser;
    })();
  }
  return parserPromise;
}

// UTF-16 index -> UTF-8 byte offset, for every index of the source.
function byteOffsets(src) {
  const out = new Array(src.length + 1);
  let b = 0;
  for (let i = 0; i < src.length; i++) {
    out[i] = b;
    const u = src.charCodeAt(i);
    if (u <= 0x7f) b += 1;
    else if (u <= 0x7ff) b += 2;
    else if (u >= 0xd800 && u <= 0xdbff && i + 1 < src.length) {
      out[i + 1] = b + 2;
      b += 4;
      i++;
    } else b += 3;
  }
  out[src.length] = b;
  return out;
}

function quote(s) {
  return '"' + s.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n').replace(/\t/g, '\\t').replace(/\r/g, '\\r') + '"';
}

function print(node, offs, opts, parts) {
  const range = opts.ranges ? `[${offs[node.startIndex]}-${offs[node.endIndex]}]` : '';
  if (!node.isNamed) {
    if (opts.anonymous) parts.push(' ' + quote(node.type) + range);
    return;
  }
  const type = node.isMissing ? 'MISSING ' + node.type : node.type;
  parts.push((parts.length ? ' ' : '') + '(' + type + (range ? ' ' + range : ''));
  for (let i = 0; i < node.childCount; i++) print(node.child(i), offs, opts, parts);
  parts.push(')');
}

async function sexpr(src, opts = {}) {
  const parser = await getParser();
  const tree = parser.parse(src);
  const parts = [];
  print(tree.rootNode, byteOffsets(src), opts, parts);
  tree.delete();
  return parts.join('');
}

async function main() {
  const args = process.argv.slice(2);
  const opts = { ranges: args.includes('--ranges'), anonymous: args.includes('--anonymous') };
  const nul = args.includes('-0');
  const file = args.find((a) => !a.startsWith('-') || a === '-');
  const data = fs.readFileSync(!file || file === '-' ? 0 : file, 'utf8');
  const cmds = data.split(nul ? '\0' : '\n');
  if (cmds.length && cmds[cmds.length - 1] === '') cmds.pop();
  const out = [];
  for (const c of cmds) out.push(await sexpr(c, opts));
  process.stdout.write(out.map((l) => l + '\n').join(''));
}

module.exports = { sexpr };

if (require.main === module) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
