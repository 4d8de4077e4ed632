// A second device on the remote-control channel, with the hosted service's JavaScript client.
// Prints one JSON line with what it saw.
//
//   node peer.mjs drive <url> <key> <email> <password> <host device id> <session id>
//     signs in as the host's user, joins "remote:<uid>" as device "phone-1", lists the host's
//     sessions, attaches to the session, then sends a "!" command and a plain text.
//   node peer.mjs intrude <url> <key> <email> <password> <host user id>
//     signs up as another user and tries to join the host's channel.
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';

const [mode, url, key, email, password, target, sessionId] = process.argv.slice(2);
const client = createClient(url, key, {
  auth: { persistSession: false, autoRefreshToken: false },
  // The local backend speaks the JSON-object form of the channel protocol.
  realtime: { transport: ws, vsn: '1.0.0' },
});
const out = {};
const me = 'phone-1';
const withTimeout = (promise, ms, what) =>
  Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms))]);

async function signIn(create) {
  let res = create ? await client.auth.signUp({ email, password }) : await client.auth.signInWithPassword({ email, password });
  if (res.error) throw new Error(`sign-in failed: ${res.error.message}`);
  const session = res.data.session;
  client.realtime.setAuth(session.access_token);
  return res.data.user.id;
}

function join(topic) {
  const channel = client.channel(topic, { config: { private: true, presence: { key: me }, broadcast: { self: false } } });
  const joined = new Promise((resolve) => {
    channel.subscribe((status) => {
      if (status === 'SUBSCRIBED' || status === 'CHANNEL_ERROR' || status === 'TIMED_OUT' || status === 'CLOSED') resolve(status);
    });
  });
  return { channel, joined };
}

function nextSignal(channel, type, predicate = () => true) {
  return new Promise((resolve) => {
    channel.on('broadcast', { event: 'signal' }, ({ payload }) => {
      if (payload?.type === type && predicate(payload)) resolve(payload);
    });
  });
}

try {
  if (mode === 'drive') {
    const uid = await signIn(false);
    const { channel, joined } = join(`remote:${uid}`);
    const status = await withTimeout(joined, 10000, 'join');
    out.joinStatus = status;
    if (status !== 'SUBSCRIBED') throw new Error(`join: ${status}`);
    await channel.track({ device_id: me, name: '手机' });
    // Wait until the host shows up in the presence list.
    await withTimeout(new Promise((resolve) => {
      const check = () => (channel.presenceState()[target] ? resolve() : setTimeout(check, 50));
      check();
    }), 10000, 'host presence');

    const listed = nextSignal(channel, 'session_list', (p) => p.to === me);
    await channel.send({ type: 'broadcast', event: 'signal', payload: { type: 'list_sessions', from: me, to: target } });
    out.sessionList = await withTimeout(listed, 10000, 'session_list');

    const snapshot = nextSignal(channel, 'snapshot', (p) => p.to === me && p.session_id === sessionId);
    await channel.send({ type: 'broadcast', event: 'signal', payload: { type: 'attach', session_id: sessionId, from: me, to: target } });
    out.snapshot = await withTimeout(snapshot, 10000, 'snapshot');

    // A signal that names a device not on the channel as its sender is ignored.
    await channel.send({ type: 'broadcast', event: 'signal',
      payload: { type: 'input', session_id: sessionId, from: 'ghost-device', to: target, text: 'from a ghost' } });
    await channel.send({ type: 'broadcast', event: 'signal',
      payload: { type: 'input', session_id: sessionId, from: me, to: target, text: '!touch /tmp/remote-was-here' } });
    await channel.send({ type: 'broadcast', event: 'signal',
      payload: { type: 'input', session_id: sessionId, from: me, to: target, from_name: 'spoofed', text: 'hello from the phone' } });
    await new Promise((r) => setTimeout(r, 500));
    await channel.unsubscribe();
  } else if (mode === 'intrude') {
    await signIn(true);
    const { channel, joined } = join(`remote:${target}`);
    out.joinStatus = await withTimeout(joined, 10000, 'join');
    await channel.unsubscribe();
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
} catch (e) {
  out.error = String(e.message ?? e);
}
console.log(JSON.stringify(out));
process.exit(out.error ? 1 : 0);
