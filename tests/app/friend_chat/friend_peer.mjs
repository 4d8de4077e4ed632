// The other user of a friend-chat walk, on the hosted service's JavaScript client: one step per
// run, printing one JSON line.
//
//   node friend_peer.mjs <client modules dir> <url> <key> <email> <password> <step> [args...]
//   steps: signup <username>            sign up (or in); prints {userId}
//          accept <friendId>            waits for the friend's request, accepts it
//          send <friendId> <text>       sends a text message
//          invite <friendId> <channel> [hangup]   sends a call invitation (and its hang-up)
//          messages <friendId> <count>  waits for that many messages of the friend; prints them
import { createRequire } from 'node:module';

const [modules, url, key, email, password, step, ...args] = process.argv.slice(2);
const require = createRequire(modules + '/package.json');
const { createClient } = require('@supabase/supabase-js');
const ws = require('ws');
const client = createClient(url, key, { auth: { persistSession: false, autoRefreshToken: false }, realtime: { transport: ws } });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(read, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await read();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out');
    await sleep(300);
  }
}

const out = {};
try {
  let { data, error } = await client.auth.signUp({ email, password, options: { data: { username: step === 'signup' ? args[0] : '' } } });
  if (error) ({ data, error } = await client.auth.signInWithPassword({ email, password }));
  if (error) throw new Error(`sign-in failed: ${error.message}`);
  const me = data.user.id;
  out.userId = me;
  if (step === 'signup') {
    await client.from('profiles').update({ display_name: args[0] }).eq('id', me);
  } else if (step === 'accept') {
    const friendId = args[0];
    await until(async () => {
      const r = await client.from('fc_friendships').select().eq('user_id', me).eq('friend_id', friendId);
      return r.data && r.data.length && r.data[0].status === 'pending_received';
    });
    const r = await client.from('fc_friendships').upsert({ user_id: me, friend_id: friendId, status: 'accepted' },
                                                         { onConflict: 'user_id,friend_id' }).select().single();
    if (r.error) throw new Error(r.error.message);
    out.status = r.data.status;
  } else if (step === 'send') {
    const r = await client.from('fc_chat_messages').insert({ sender_id: me, receiver_id: args[0], msg_type: 'text',
                                                             content: args[1], payload: {} }).select().single();
    if (r.error) throw new Error(r.error.message);
    out.id = r.data.id;
  } else if (step === 'invite') {
    // With "hangup" both signals go in one insert, so the friend's pull sees them together.
    const signal = (action) => ({ sender_id: me, receiver_id: args[0], msg_type: 'rtc_call', content: '视频通话',
                                  payload: { action, channel_id: args[1], call_type: 'video' } });
    const rows = args[2] === 'hangup' ? [signal('invite'), signal('hangup')] : [signal('invite')];
    const r = await client.from('fc_chat_messages').insert(rows);
    if (r.error) throw new Error(r.error.message);
  } else if (step === 'messages') {
    const [friendId, count] = [args[0], Number(args[1])];
    out.messages = await until(async () => {
      const r = await client.from('fc_chat_messages').select().eq('sender_id', friendId).eq('receiver_id', me).order('user_seq');
      return r.data && r.data.length >= count ? r.data.map((m) => ({ type: m.msg_type, content: m.content, payload: m.payload })) : null;
    }, 60000);
  }
} catch (e) {
  out.error = String(e.message ?? e);
}
console.log(JSON.stringify(out));
process.exit(out.error ? 1 : 0);
