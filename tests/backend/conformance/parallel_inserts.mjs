// 400 inserts at once through the official JavaScript client, 300 by one user and 100 by another
// (Node's fetch opens a connection for every request in flight): every one is answered, 201 or a
// clear 503 with Retry-After where a user holds as many connections as it may; none has its
// connection closed unanswered, and every row answered 201 is stored while no refused one is.
// Usage: node parallel_inserts.mjs <path-to-tolvane-backend>
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const binary = process.argv[2];
const dataDir = mkdtempSync(join(tmpdir(), 'tolvane-backend-inserts-'));
let child;

// Every answer the client's requests get, with its Retry-After: the client keeps the status but
// not the headers.
const retryAfter = new Map();
const fetchNoting = async (input, init) => {
  const response = await fetch(input, init);
  if (response.status === 503) retryAfter.set(init?.body, response.headers.get('retry-after'));
  return response;
};

function client(url, key) {
  return createClient(url, key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: { fetch: fetchNoting },
    realtime: { transport: WebSocket },
  });
}

async function main() {
  const keys = JSON.parse(execFileSync(binary, ['--data-dir', dataDir, '--print-keys']).toString());
  // Both users are new: without this they would share the new accounts' one part, and the test
  // is of two users each holding its own.
  child = spawn(binary, ['--data-dir', dataDir, '--port', '0'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, TOLVANE_BACKEND_YOUNG_ACCOUNT_SECS: '0' },
  });
  const ready = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`backend exited early with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve(JSON.parse(line)));
  });
  const users = [];
  for (const [name, count] of [['many', 300], ['few', 100]]) {
    const c = client(ready.url, keys.publishable_key);
    const signedUp = await c.auth.signUp({ email: `${name}@example.com`, password: `${name}-password` });
    assert.ifError(signedUp.error);
    users.push({ name, c, count });
  }
  const inserts = [];
  for (const user of users)
    for (let i = 0; i < user.count; ++i) {
      const id = `${user.name}-${i}`;
      inserts.push(user.c.from('orchard_plant_groups').insert({ id, name: id }).then((r) => ({ user, id, r })));
    }
  const results = await Promise.all(inserts);
  const statuses = {};
  for (const { r } of results) statuses[r.status] = (statuses[r.status] ?? 0) + 1;
  console.log('[parallel inserts] statuses:', JSON.stringify(statuses));
  for (const { id, r } of results) {
    assert.ok(r.status === 201 || r.status === 503, `${id}: ${r.status} ${JSON.stringify(r.error)}`);
    if (r.status === 503) assert.equal(retryAfter.get(JSON.stringify({ id, name: id })), '1', `${id}: 503 without Retry-After`);
  }
  assert.ok(statuses[201] >= 100, 'most inserts are stored');
  for (const user of users) {
    const stored = await user.c.from('orchard_plant_groups').select('id').limit(1000);
    assert.ifError(stored.error);
    const ids = new Set(stored.data.map((row) => row.id));
    for (const { user: of, id, r } of results)
      if (of === user) assert.equal(ids.has(id), r.status === 201, `${id} answered ${r.status} but ${ids.has(id) ? '' : 'not '}stored`);
    // The user with fewer connections than its limit was never refused.
    if (user.count <= 256) assert.ok(results.every(({ user: of, r }) => of !== user || r.status === 201), `${user.name} was refused`);
  }
  console.log('[parallel inserts] all passed');
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error('[parallel inserts] FAILED:', e);
} finally {
  if (child && child.exitCode === null) {
    const exited = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await exited;
  }
  rmSync(dataDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
