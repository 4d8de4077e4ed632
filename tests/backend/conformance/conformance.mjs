// Drives a started tolvane-backend with the hosted service's official JavaScript client:
// authentication, tables with every filter, a procedure, storage, a function and realtime.
// Usage: node conformance.mjs <path-to-tolvane-backend>
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node conformance.mjs <tolvane-backend>');
  process.exit(2);
}

const dataDir = mkdtempSync(join(tmpdir(), 'tolvane-backend-conf-'));
let backend;
let upstream;
const clients = [];

function step(name) {
  console.log(`[conformance] ${name}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(predicate, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (predicate()) return;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function client(url, key) {
  const c = createClient(url, key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    // The client's own default protocol version (2.0.0 since realtime-js 2.x).
    realtime: { transport: WebSocket, heartbeatIntervalMs: 1000 },
  });
  clients.push(c);
  return c;
}

function ok(result, what) {
  if (result.error) throw new Error(`${what}: ${JSON.stringify(result.error)}`);
  return result.data;
}

async function startUpstream() {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ auth: req.headers.authorization, body: JSON.parse(body || 'null') });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: 'upstream-1', echoed: JSON.parse(body || 'null') }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, seen, base: `http://127.0.0.1:${server.address().port}/v1` };
}

async function startBackend() {
  const child = spawn(binary, ['--data-dir', dataDir, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const ready = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`backend exited early with ${code}`)));
    lines.once('line', (line) => resolve(JSON.parse(line)));
  });
  return { child, url: ready.url };
}

async function stopBackend(b) {
  if (!b || b.child.exitCode !== null) return;
  const exited = new Promise((r) => b.child.once('exit', r));
  b.child.kill('SIGTERM');
  await exited;
}

async function main() {
  upstream = await startUpstream();
  const keys = JSON.parse(execFileSync(binary, ['--data-dir', dataDir, '--print-keys']).toString());
  assert.ok(keys.publishable_key && keys.service_key);
  backend = await startBackend();
  const url = backend.url;

  step('HEAD /rest/v1/ answers');
  const head = await fetch(`${url}/rest/v1/`, { method: 'HEAD', headers: { apikey: keys.publishable_key } });
  assert.equal(head.status, 200);

  step('sign up, sign in, refresh');
  const a = client(url, keys.publishable_key);
  const b = client(url, keys.publishable_key);
  const a2 = client(url, keys.publishable_key);
  const anon = client(url, keys.publishable_key);
  const service = client(url, keys.service_key);
  const signedUpA = ok(await a.auth.signUp({ email: 'alice@example.com', password: 'alice-password' }), 'sign-up A');
  assert.ok(signedUpA.session?.access_token);
  const uidA = signedUpA.user.id;
  ok(await b.auth.signUp({ email: 'bob@example.com', password: 'bob-password' }), 'sign-up B');
  const uidB = (await b.auth.getUser()).data.user.id;
  assert.notEqual(uidA, uidB);
  const dup = await anon.auth.signUp({ email: 'alice@example.com', password: 'whatever1' });
  assert.ok(dup.error, 'a second sign-up with the same email fails');
  const bad = await anon.auth.signInWithPassword({ email: 'alice@example.com', password: 'wrong-password' });
  assert.equal(bad.error?.code, 'invalid_credentials');
  const signedIn = ok(await a2.auth.signInWithPassword({ email: 'alice@example.com', password: 'alice-password' }), 'sign-in');
  assert.equal(signedIn.user.id, uidA);
  const oldRefresh = signedIn.session.refresh_token;
  const refreshed = ok(await a2.auth.refreshSession(), 'refresh');
  assert.notEqual(refreshed.session.refresh_token, oldRefresh);
  const user = ok(await a2.auth.getUser(), 'current user');
  assert.equal(user.user.email, 'alice@example.com');
  // Presented again soon after its rotation, a token still counts as a retry of a lost answer
  // until its successor is used: use it, then the old token is refused.
  ok(await a2.auth.refreshSession(), 'refresh with the successor');
  const reuse = await fetch(`${url}/auth/v1/token?grant_type=refresh_token`, {
    method: 'POST', headers: { apikey: keys.publishable_key, 'content-type': 'application/json' },
    body: JSON.stringify({ refresh_token: oldRefresh }),
  });
  assert.equal(reuse.status, 400, 'a rotated refresh token whose successor was used is refused');
  // The reuse ended that session: sign in again on the second client.
  ok(await a2.auth.signInWithPassword({ email: 'alice@example.com', password: 'alice-password' }), 'sign-in again');

  step('profiles: select, update, upsert, unique violation, ownership');
  const own = ok(await a.from('profiles').select('id, username').eq('id', uidA).single(), 'own profile');
  assert.deepEqual(own, { id: uidA, username: null });
  ok(await a.from('profiles').update({ username: 'alice' }).eq('id', uidA), 'update username');
  const taken = await b.from('profiles').update({ username: 'alice' }).eq('id', uidB);
  assert.equal(taken.error?.code, '23505');
  const invalid = await b.from('profiles').update({ username: 'Bob-1' }).eq('id', uidB);
  assert.equal(invalid.error?.code, '23514');
  const upserted = ok(await b.from('profiles')
    .upsert({ id: uidB, display_name: 'Bob' }, { onConflict: 'id' }).select(), 'upsert');
  assert.equal(upserted[0].display_name, 'Bob');
  const seenByA = ok(await a.from('profiles').select('id').eq('id', uidB), 'select another user');
  assert.deepEqual(seenByA, []);
  const stolen = ok(await a.from('profiles').update({ display_name: 'hacked' }).eq('id', uidB).select(), 'update another user');
  assert.deepEqual(stolen, []);
  const forged = await a.from('profiles').insert({ id: uidB, display_name: 'forged' });
  assert.ok(forged.error, 'inserting a row for another user fails');
  // A profile comes with the sign-up and goes with the account: its user cannot remove it.
  assert.ok((await b.from('profiles').delete().eq('id', uidB)).error, 'removing the own profile fails');
  const bobAfter = ok(await b.from('profiles').select('display_name').eq('id', uidB).single(), 'bob after');
  assert.equal(bobAfter.display_name, 'Bob');
  const unknownColumn = await a.from('profiles').select('*').eq('nope', 1);
  assert.equal(unknownColumn.error?.code, '42703');
  const unknownTable = await a.from('no_such_table').select('*');
  assert.equal(unknownTable.error?.code, 'PGRST205');

  step('feature_flags: inserts by the service key, every filter');
  const flags = [
    { key: 'alpha', value: true, enabled: true, rollout_percentage: 10, target_platforms: null },
    { key: 'beta', value: { n: 1 }, enabled: true, rollout_percentage: 50, target_platforms: ['linux'] },
    { key: 'gamma', value: 'x', enabled: false, rollout_percentage: null, target_platforms: null },
    { key: 'Delta', value: 3, enabled: true, rollout_percentage: 90, target_platforms: ['windows'] },
  ];
  ok(await service.from('feature_flags').insert(flags), 'insert flags');
  const denied = await a.from('feature_flags').insert({ key: 'mine', value: 1 });
  assert.ok(denied.error, 'users cannot write flags');
  const keysOf = (rows) => rows.map((r) => r.key);
  const q = () => anon.from('feature_flags').select('key');
  assert.deepEqual(keysOf(ok(await q().eq('enabled', true).order('key'), 'eq')), ['Delta', 'alpha', 'beta']);
  assert.deepEqual(keysOf(ok(await q().neq('key', 'alpha').order('key'), 'neq')), ['Delta', 'beta', 'gamma']);
  assert.deepEqual(keysOf(ok(await q().gt('rollout_percentage', 10).order('key'), 'gt')), ['Delta', 'beta']);
  assert.deepEqual(keysOf(ok(await q().gte('rollout_percentage', 10).order('key'), 'gte')), ['Delta', 'alpha', 'beta']);
  assert.deepEqual(keysOf(ok(await q().lt('rollout_percentage', 50), 'lt')), ['alpha']);
  assert.deepEqual(keysOf(ok(await q().lte('rollout_percentage', 50).order('key'), 'lte')), ['alpha', 'beta']);
  assert.deepEqual(keysOf(ok(await q().in('key', ['alpha', 'gamma', 'zzz']).order('key'), 'in')), ['alpha', 'gamma']);
  assert.deepEqual(keysOf(ok(await q().is('rollout_percentage', null), 'is')), ['gamma']);
  assert.deepEqual(keysOf(ok(await q().like('key', '%ta').order('key'), 'like')), ['Delta', 'beta']);
  assert.deepEqual(keysOf(ok(await q().ilike('key', 'd%'), 'ilike')), ['Delta']);
  assert.deepEqual(keysOf(ok(await q().or('key.eq.alpha,rollout_percentage.gte.90').order('key'), 'or')), ['Delta', 'alpha']);
  assert.deepEqual(keysOf(ok(await q().order('rollout_percentage', { ascending: false, nullsFirst: false }), 'order desc nulls last')),
    ['Delta', 'beta', 'alpha', 'gamma']);
  assert.deepEqual(keysOf(ok(await q().order('rollout_percentage', { ascending: true, nullsFirst: true }), 'order asc nulls first')),
    ['gamma', 'alpha', 'beta', 'Delta']);
  assert.deepEqual(keysOf(ok(await q().order('key').range(1, 2), 'limit offset')), ['alpha', 'beta']);
  assert.deepEqual(keysOf(ok(await q().order('key').limit(1), 'limit')), ['Delta']);
  const counted = await anon.from('feature_flags').select('key', { count: 'exact' }).limit(1);
  assert.equal(counted.count, 4);
  const single = ok(await anon.from('feature_flags').select('key, value').eq('key', 'beta').single(), 'single');
  assert.deepEqual(single, { key: 'beta', value: { n: 1 } });
  const notSingle = await anon.from('feature_flags').select('key').single();
  assert.equal(notSingle.error?.code, 'PGRST116');
  const maybe = ok(await anon.from('feature_flags').select('key').eq('key', 'none').maybeSingle(), 'maybeSingle');
  assert.equal(maybe, null);
  const dupFlag = await service.from('feature_flags').insert({ key: 'alpha', value: false });
  assert.equal(dupFlag.error?.code, '23505');
  const merged = ok(await service.from('feature_flags')
    .upsert({ key: 'alpha', value: false }, { onConflict: 'key' }).select('key, value, rollout_percentage'), 'upsert merge');
  assert.deepEqual(merged, [{ key: 'alpha', value: false, rollout_percentage: 10 }]);
  const deleted = ok(await service.from('feature_flags').delete().eq('key', 'gamma').select('key'), 'delete');
  assert.deepEqual(keysOf(deleted), ['gamma']);
  const anonDelete = ok(await anon.from('feature_flags').delete().eq('key', 'alpha').select('key'), 'anon delete');
  assert.deepEqual(anonDelete, []);
  assert.equal((await anon.from('feature_flags').select('key', { count: 'exact', head: true })).count, 3);

  step('procedure call');
  const profiles = ok(await a.rpc('get_profiles_by_ids', { p_ids: [uidB] }), 'rpc');
  assert.deepEqual(profiles, [{ id: uidB, username: null, display_name: 'Bob', avatar_url: null }]);
  const missingProc = await a.rpc('no_such_procedure', {});
  assert.equal(missingProc.error?.code, 'PGRST202');

  step('storage: upload, no overwrite, public URL, signed URL, removal');
  const bytes = Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4]);
  const avatarPath = `${uidA}/face.png`;
  ok(await a.storage.from('avatars').upload(avatarPath, bytes, { contentType: 'image/png', cacheControl: '3600', upsert: false }), 'upload');
  const again = await a.storage.from('avatars').upload(avatarPath, bytes, { contentType: 'image/png', upsert: false });
  assert.ok(again.error, 'no overwrite without upsert');
  const intruder = await b.storage.from('avatars').upload(`${uidA}/evil.png`, bytes, { contentType: 'image/png' });
  assert.ok(intruder.error, 'a user cannot write into another user\'s folder');
  const publicUrl = a.storage.from('avatars').getPublicUrl(avatarPath).data.publicUrl;
  assert.equal(publicUrl, `${url}/storage/v1/object/public/avatars/${avatarPath}`);
  const got = await fetch(publicUrl);
  assert.equal(got.status, 200);
  assert.equal(got.headers.get('content-type'), 'image/png');
  assert.equal(got.headers.get('cache-control'), 'max-age=3600');
  assert.deepEqual(Buffer.from(await got.arrayBuffer()), bytes);
  const privatePath = `${uidA}/note.txt`;
  ok(await a.storage.from('friend-attachments').upload(privatePath, Buffer.from('hello'), { contentType: 'text/plain' }), 'private upload');
  assert.equal((await fetch(`${url}/storage/v1/object/public/friend-attachments/${privatePath}`)).status, 400);
  const signed = ok(await a.storage.from('friend-attachments').createSignedUrl(privatePath, 60), 'signed url');
  const viaSigned = await fetch(signed.signedUrl);
  assert.equal(viaSigned.status, 200);
  assert.equal(await viaSigned.text(), 'hello');
  const otherSign = await b.storage.from('friend-attachments').createSignedUrl(privatePath, 60);
  assert.ok(otherSign.error, 'another user cannot sign a private object');
  const blobPath = `${uidA}/tree.jpg`;
  ok(await a.storage.from('tree-photos').upload(blobPath, new Blob([bytes], { type: 'image/jpeg' }), { cacheControl: '60' }), 'blob upload');
  const blobGot = await fetch(a.storage.from('tree-photos').getPublicUrl(blobPath).data.publicUrl);
  assert.equal(blobGot.headers.get('content-type'), 'image/jpeg');
  assert.equal(blobGot.headers.get('cache-control'), 'max-age=60');
  assert.deepEqual(Buffer.from(await blobGot.arrayBuffer()), bytes);
  const removed = ok(await a.storage.from('avatars').remove([avatarPath]), 'remove');
  assert.equal(removed.length, 1);
  assert.notEqual((await fetch(publicUrl)).status, 200);

  step('function call');
  const price = { input_price_per_mtok: 3, output_price_per_mtok: 15, cache_read_price_per_mtok: 0, cache_write_price_per_mtok: 0 };
  const chat = { protocol: 'openai_compat', base_url: upstream.base, model: 'm-provider', api_key_ref: 'key-m', ...price };
  ok(await service.from('cc_ai_models').insert({ id: 'm', display_name: 'M', mode: 'single', children: { chat } }), 'catalogue model');
  ok(await service.from('cc_ai_model_secrets').insert({ model_id: 'key-m', api_key: 'upstream-secret' }), 'provider key');
  ok(await service.from('user_balances').insert({ user_id: uidA, credits: 100000 }), 'balance');
  const proxied = ok(await a.functions.invoke('llm-proxy', {
    body: { model_id: 'm', provider_url: `${upstream.base}/chat/completions`, auth_style: 'bearer', request_id: 'r1',
            body: { model: 'm', messages: [{ role: 'user', content: 'hi' }] } },
  }), 'llm-proxy');
  assert.equal(proxied.id, 'upstream-1');
  assert.equal(upstream.seen.at(-1).auth, 'Bearer upstream-secret');
  assert.equal(upstream.seen.at(-1).body.model, 'm-provider');
  const anonProxy = await anon.functions.invoke('llm-proxy', { body: {} });
  assert.ok(anonProxy.error, 'anonymous callers cannot use the proxy');

  step('realtime: changes of readable rows only, broadcast, presence');
  assert.equal(a.realtime.vsn, '2.0.0', 'the client speaks its default protocol');
  const received = [];
  const subscribed = new Promise((resolve, reject) => {
    a.channel('profiles-watch')
      .on('postgres_changes', { event: 'UPDATE', schema: 'public', table: 'profiles' }, (p) => received.push(p))
      .subscribe((status, err) => {
        if (status === 'SUBSCRIBED') resolve();
        else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(err ?? new Error(status));
      });
  });
  await subscribed;
  // Bob changes his profile row: Alice must not see it.
  ok(await b.from('profiles').update({ display_name: 'Bob again' }).eq('id', uidB), 'bob updates');
  // Alice's second client changes hers: the first client must see it.
  ok(await a2.from('profiles').update({ display_name: 'Alice' }).eq('id', uidA), 'alice updates');
  await waitFor(() => received.length >= 1, 5000, 'the update event');
  await sleep(300);
  assert.equal(received.length, 1, 'only the own row arrives');
  assert.equal(received[0].eventType, 'UPDATE');
  assert.equal(received[0].new.id, uidA);
  assert.equal(received[0].new.display_name, 'Alice');

  const heard = [];
  const roomA = a.channel('room-1', { config: { presence: { key: 'alice' } } });
  const roomB = b.channel('room-1', { config: { presence: { key: 'bob' } } });
  roomB.on('broadcast', { event: 'wave' }, (m) => heard.push(m.payload));
  const joinChannel = (ch) => new Promise((resolve, reject) => ch.subscribe((s, err) => {
    if (s === 'SUBSCRIBED') resolve();
    else if (s === 'CHANNEL_ERROR' || s === 'TIMED_OUT') reject(err ?? new Error(s));
  }));
  await joinChannel(roomA);
  await joinChannel(roomB);
  await roomA.send({ type: 'broadcast', event: 'wave', payload: { hello: 'bob' } });
  await waitFor(() => heard.length === 1, 5000, 'the broadcast');
  assert.deepEqual(heard[0], { hello: 'bob' });
  // A binary user broadcast travels as binary frames both ways.
  const blobs = [];
  roomB.on('broadcast', { event: 'blob' }, (m) => blobs.push(m.payload));
  await roomA.send({ type: 'broadcast', event: 'blob', payload: new Uint8Array([1, 2, 250]).buffer });
  await waitFor(() => blobs.length === 1, 5000, 'the binary broadcast');
  assert.deepEqual([...new Uint8Array(blobs[0])], [1, 2, 250]);

  // Binary columns arrive in the hosted service's hex text form, over REST and in change events.
  const sessionRows = [];
  await new Promise((resolve, reject) => {
    a.channel('sessions-watch')
      .on('postgres_changes', { event: '*', schema: 'public', table: 'cc_chat_sessions' }, (p) => sessionRows.push(p))
      .subscribe((status, err) => {
        if (status === 'SUBSCRIBED') resolve();
        else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(err ?? new Error(status));
      });
  });
  const stored = ok(await a.from('cc_chat_sessions').upsert({ session_id: 'bytea-1', body_gz: '\\x68690a' }).select().single(), 'bytea upsert');
  assert.equal(stored.body_gz, '\\x68690a');
  await waitFor(() => sessionRows.length === 1, 5000, 'the session change');
  assert.equal(sessionRows[0].new.body_gz, '\\x68690a');

  await roomA.track({ online_at: 'now' });
  await waitFor(() => Object.keys(roomB.presenceState()).includes('alice'), 5000, 'presence of alice');
  await roomA.untrack();
  await waitFor(() => !Object.keys(roomB.presenceState()).includes('alice'), 5000, 'alice leaving');

  step('friend chat: a request, its answer, messages and their realtime inserts between two users');
  const request = ok(await a.from('fc_friendships')
    .upsert({ user_id: uidA, friend_id: uidB, status: 'pending_sent', alias: 'Bob', remark_info: { requestMessage: 'hi' } },
      { onConflict: 'user_id,friend_id' }).select().single(), 'request');
  assert.equal(request.status, 'pending_sent');
  const incoming = ok(await b.from('fc_friendships').select('*').eq('friend_id', uidA).single(), 'received request');
  assert.equal(incoming.status, 'pending_received');
  assert.equal(incoming.alias, null);
  const foreign = await b.from('fc_friendships').upsert({ user_id: uidA, friend_id: uidB, status: 'blocked' }).select();
  assert.equal(foreign.error?.code, '42501', "another user's row is refused");
  const early = await a.from('fc_friendships').upsert({ user_id: uidA, friend_id: uidB, status: 'accepted' }).select();
  assert.equal(early.error?.code, '42501', 'only the receiver answers a request');
  ok(await b.from('fc_friendships').upsert({ user_id: uidB, friend_id: uidA, status: 'accepted' }).select(), 'accept');
  const both = ok(await service.from('fc_friendships').select('user_id, status').in('user_id', [uidA, uidB]), 'both rows');
  assert.deepEqual(both.map((r) => r.status), ['accepted', 'accepted']);

  const inserts = [];
  const inbox = b.channel('friend-inbox');
  await new Promise((resolve, reject) => {
    inbox.on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'fc_chat_messages', filter: `receiver_id=eq.${uidB}` },
      (p) => inserts.push(p))
      .subscribe((status, err) => {
        if (status === 'SUBSCRIBED') resolve();
        else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(err ?? new Error(status));
      });
  });
  const sent = ok(await a.from('fc_chat_messages')
    .insert({ sender_id: uidB, receiver_id: uidB, msg_type: 'text', content: 'hello', payload: {} }).select().single(), 'message');
  assert.equal(sent.sender_id, uidA, 'the sender is always the caller');
  await waitFor(() => inserts.length === 1, 5000, 'the message insert');
  assert.equal(inserts[0].new.content, 'hello');
  const forB = ok(await b.from('fc_chat_messages').select('id, user_seq')
    .or(`sender_id.eq.${uidB},receiver_id.eq.${uidB}`).gt('user_seq', 0).order('user_seq'), "B's messages");
  assert.equal(forB.length, 1);
  const anonMessages = ok(await anon.from('fc_chat_messages').select('id'), 'anonymous read');
  assert.equal(anonMessages.length, 0);

  step('protocol bundles: drafts stay their author\'s, published ones final, adoption only for the caller\'s trees');
  const bundles = (c) => c.from('orchard_protocol_bundles');
  ok(await bundles(a).upsert({ id: 'conf-draft', title: 'draft' }).select().single(), 'draft bundle');
  ok(await bundles(a).upsert({ id: 'conf-pub', title: 'published' }).select().single(), 'second draft bundle');
  const pub = ok(await bundles(a).update({ is_published: true }).eq('id', 'conf-pub').select().single(), 'publish bundle');
  assert.ok(pub.published_at, 'the backend stamps the publication');
  assert.equal(ok(await bundles(b).select('id').eq('id', 'conf-draft'), 'read draft').length, 0, "another user's draft is unreadable");
  assert.equal(ok(await bundles(b).select('id').eq('id', 'conf-pub'), 'read published').length, 1);
  assert.equal(ok(await bundles(b).update({ title: 'x' }).eq('id', 'conf-pub').select(), 'change published').length, 0);
  assert.equal(ok(await bundles(a).update({ is_published: false }).eq('id', 'conf-pub').select(), 'unpublish').length, 0);
  const forgedBundle = ok(await bundles(b).insert({ id: 'conf-forged', title: 'f', author_id: uidA, adoption_count: 9 })
    .select().single(), 'forged bundle');
  assert.equal(forgedBundle.author_id, uidB, 'the author is always the caller');
  assert.equal(forgedBundle.adoption_count, 0);
  ok(await a.from('orchard_trees').insert({ id: 'conf-tree-a' }), 'tree A');
  ok(await b.from('orchard_trees').insert({ id: 'conf-tree-b' }), 'tree B');
  assert.ok((await b.rpc('adopt_protocol_bundle', { p_bundle_id: 'conf-pub', p_tree_id: 'conf-tree-a' })).error,
    "no adoption for another user's tree");
  assert.ok((await b.rpc('adopt_protocol_bundle', { p_bundle_id: 'conf-draft', p_tree_id: 'conf-tree-b' })).error,
    "no adoption of another user's draft");
  const adoptionId = ok(await b.rpc('adopt_protocol_bundle', { p_bundle_id: 'conf-pub', p_tree_id: 'conf-tree-b' }), 'adopt');
  assert.deepEqual(ok(await b.from('orchard_tree_protocol_bundle_adoptions').select('bundle_id, user_id').eq('id', adoptionId).single(),
    'adoption'), { bundle_id: 'conf-pub', user_id: uidB });

  step('sign-out ends the session');
  const token = (await a2.auth.getSession()).data.session.access_token;
  ok(await a2.auth.signOut({ scope: 'local' }), 'sign-out');
  const after = await fetch(`${url}/rest/v1/profiles?select=id`, {
    headers: { apikey: keys.publishable_key, authorization: `Bearer ${token}` },
  });
  assert.equal(after.status, 401);

  step('restart keeps users, rows, objects and keys');
  for (const c of clients) await c.removeAllChannels();
  await stopBackend(backend);
  backend = await startBackend();
  const url2 = backend.url;
  const keys2 = JSON.parse(execFileSync(binary, ['--data-dir', dataDir, '--print-keys']).toString());
  assert.deepEqual(keys2, keys);
  const c2 = client(url2, keys.publishable_key);
  ok(await c2.auth.signInWithPassword({ email: 'alice@example.com', password: 'alice-password' }), 'sign-in after restart');
  const aliceRow = ok(await c2.from('profiles').select('display_name, username').eq('id', uidA).single(), 'row after restart');
  assert.deepEqual(aliceRow, { display_name: 'Alice', username: 'alice' });
  assert.equal((await c2.from('feature_flags').select('key', { count: 'exact', head: true })).count, 3);
  const s2 = ok(await c2.storage.from('friend-attachments').createSignedUrl(privatePath, 60), 'signed url after restart');
  assert.equal(await (await fetch(s2.signedUrl)).text(), 'hello');
  console.log('[conformance] all passed');
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error('[conformance] FAILED:', e);
} finally {
  for (const c of clients) {
    try { await c.removeAllChannels(); } catch { /* closing anyway */ }
  }
  await stopBackend(backend);
  upstream?.server.close();
  rmSync(dataDir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
