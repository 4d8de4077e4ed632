// Prints, for each expression and start instant (epoch ms), the next run times that the
// independent parser computes in the process's local time zone, as JSON:
// {"<expression>": {"<start>": [ms, ms, ...]}}; an expression it rejects maps to null.
import { CronExpressionParser } from 'cron-parser';

const { expressions, starts, count } = JSON.parse(process.argv[2]);
const out = {};
for (const expression of expressions) {
  const runs = {};
  try {
    for (const start of starts) {
      const interval = CronExpressionParser.parse(expression, { currentDate: new Date(start), strict: false });
      const list = [];
      for (let i = 0; i < count; i++) list.push(interval.next().getTime());
      runs[String(start)] = list;
    }
    out[expression] = runs;
  } catch (e) {
    out[expression] = null;
  }
}
process.stdout.write(JSON.stringify(out));
