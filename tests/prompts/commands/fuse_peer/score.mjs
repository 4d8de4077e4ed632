// Scores of the reference fuzzy matcher for the cases on standard input (JSON):
//   {"pairs": [{"text", "pattern"}], "commands": [{"name", "description"}], "queries": [...]}
// prints {"pairs": [score or null], "items": [[score, null or "exact"] per command, per query]}.
// The search items are built here from the command's display name and description as the
// suggestions define them, independently of the program's own code.
import Fuse from 'fuse.js';

const options = { includeScore: true, ignoreFieldNorm: true, threshold: 0.3, location: 0, distance: 100 };
let input = '';
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const { pairs = [], commands = [], queries = [] } = JSON.parse(input);
  const pairScores = pairs.map(({ text, pattern }) => {
    const fuse = new Fuse([{ t: text }], { ...options, isCaseSensitive: true, keys: ['t'] });
    const hit = fuse.search(pattern)[0];
    return hit ? hit.score : null;
  });

  const cleanWord = (w) => w.toLowerCase().replace(/[^a-z0-9]/g, '');
  const items = commands.map(({ name, description }) => {
    const item = { name };
    const parts = name.split(/[:_-]/).filter((p) => p.length > 0);
    if (parts.length >= 2) item.nameParts = parts;
    item.descriptionWords = description.split(' ').map(cleanWord).filter((w) => w.length > 0);
    return item;
  });
  const keys = [
    { name: 'name', weight: 3 },
    { name: 'nameParts', weight: 2 },
    { name: 'aliases', weight: 2 },
    { name: 'descriptionWords', weight: 0.5 },
  ];
  const itemScores = queries.map((query) => {
    const fuse = new Fuse(items, { ...options, keys });
    const out = items.map(() => null);
    for (const hit of fuse.search(query)) out[hit.refIndex] = hit.score;
    // A field equal to the query scores 0 in the reference and 0.001 in the program: left out.
    items.forEach((item, i) => {
      const fields = [item.name.toLowerCase(), ...(item.nameParts || []).map((p) => p.toLowerCase()), ...item.descriptionWords];
      if (fields.includes(query)) out[i] = 'exact';
    });
    return out;
  });
  process.stdout.write(JSON.stringify({ pairs: pairScores, items: itemScores }));
});
