// Compiles every schema of a JSON file ({"tool name": schema, ...}) with ajv in strict mode and
// prints {"tool name": "error text", ...} for the ones that fail ({} when all compile).
import { readFileSync } from "node:fs";
import Ajv from "ajv";

const schemas = JSON.parse(readFileSync(process.argv[2], "utf8"));
const failures = {};
for (const [name, schema] of Object.entries(schemas)) {
  try {
    new Ajv({ strict: true, allErrors: true }).compile(schema);
  } catch (error) {
    failures[name] = String(error.message);
  }
}
console.log(JSON.stringify(failures));
