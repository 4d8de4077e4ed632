// A second device on the remote-control channel, with the hosted service's JavaScript client.
// Prints one JSON line with what it saw.
//
//   node peer.mjs drive <url> <key> <email> <password> <host device id> <session id>
//     signs in as the host's user, joins "remote:<uid>" as device "phone-1" (presence under the
//     server's key, the device id in the payload), lists the host's sessions, answers a permission
//     before attaching (to be ignored), attaches to the session, sends a "!" command and a plain
//     text, then answers a permission and cancels the turn as an attached device.
//   node peer.mjs host <url> <key> <email> <password> <seconds>
//     signs in, joins as device "phone-1" and plays a host for that long: lists one session,
//     answers "attach" with a snapshot of three messages, answers each "input" with a permission
//     card; prints a JSON line for each input and resolution as it comes.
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
  const channel = client.channel(topic, { config: { private: true, presence: { key: '' }, broadcast: { self: false, ack: false } } });
  const joined = new Promise((resolve) => {
    channel.subscribe((status) => {
      if (status === 'SUBSCRIBED' || status === 'CHANNEL_ERROR' || status === 'TIMED_OUT' || status === 'CLOSED') resolve(status);
    });
  });
  return { channel, joined };
}

function nextSignal(channel, type, predicate = () => true) {
  return new Promise((resolve) => {
    channel.on('broadcast', { event: 'remote' }, ({ payload }) => {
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
    const send = (payload) => channel.send({ type: 'broadcast', event: 'remote', payload });
    // Wait until the host shows up in the presence list.
    const hostPresence = () => Object.values(channel.presenceState()).flat().find((p) => p.device_id === target);
    await withTimeout(new Promise((resolve) => {
      const check = () => (hostPresence() ? resolve() : setTimeout(check, 50));
      check();
    }), 10000, 'host presence');
    const { device_id: hostId, name: hostName } = hostPresence();
    out.hostPresence = { device_id: hostId, name: hostName };

    const listed = nextSignal(channel, 'session_list', (p) => p.to === me);
    const askedAt = Date.now();
    await send({ type: 'list_sessions', from: me, to: target });
    out.sessionList = await withTimeout(listed, 10000, 'session_list');
    out.listMs = Date.now() - askedAt;

    // Not attached yet: this answer must be ignored.
    await send({ type: 'permission_resolution', session_id: sessionId, from: me, kind: 'confirm', choice: 'deny' });

    const snapshot = nextSignal(channel, 'snapshot', (p) => p.to === me && p.session_id === sessionId);
    await send({ type: 'attach', session_id: sessionId, from: me });
    out.snapshot = await withTimeout(snapshot, 10000, 'snapshot');

    // A signal that names a device not on the channel as its sender is ignored.
    await send({ type: 'input', session_id: sessionId, from: 'ghost-device', text: 'from a ghost' });
    await send({ type: 'input', session_id: sessionId, from: me, text: '!touch /tmp/remote-was-here' });
    await send({ type: 'input', session_id: sessionId, from: me, from_name: 'spoofed', text: 'hello from the phone' });
    await send({ type: 'permission_resolution', session_id: sessionId, from: me, kind: 'confirm', choice: 'allow' });
    await send({ type: 'cancel_turn', session_id: sessionId, from: me });
    await new Promise((r) => setTimeout(r, 500));
    await channel.unsubscribe();
  } else if (mode === 'host') {
    const uid = await signIn(false);
    const { channel, joined } = join(`remote:${uid}`);
    channel.on('broadcast', { event: 'remote' }, async ({ payload: p }) => {
      const send = (payload) => channel.send({ type: 'broadcast', event: 'remote', payload });
      if (p.type === 'list_sessions' && (!p.to || p.to === me)) {
        await send({ type: 'session_list', to: p.from ?? '', sessions: [
          { id: 'phone-session-1', title: '手机上的对话', lastEntryAt: new Date().toISOString(), projectId: null }] });
      } else if (p.type === 'attach' && p.session_id === 'phone-session-1') {
        await send({ type: 'snapshot', session_id: p.session_id, to: p.from, index: 0, messages: [
          { type: 'user', content: '帮我列出当前目录' }, { type: 'assistant', content: '好的，我来运行 ls。' },
          { type: 'assistant', content: '' }] });
      } else if (p.type === 'input') {
        console.log(JSON.stringify({ input: p.text }));
        await send({ type: 'permission_card', session_id: p.session_id, from: me, to: p.from, kind: 'confirm',
          title: '运行命令', description: 'ls -la', confirmLabel: '允许', cancelLabel: '拒绝', destructive: false });
      } else if (p.type === 'permission_resolution') {
        console.log(JSON.stringify({ resolution: p.choice ?? (p.dismissed ? 'dismissed' : 'answers') }));
      }
    });
    out.joinStatus = await withTimeout(joined, 10000, 'join');
    await channel.track({ device_id: me, name: '手机' });
    await new Promise((r) => setTimeout(r, Number(target) * 1000));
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
