// A signed-in second device: signs up (or in) with the official JavaScript client, looks at the
// challenge read from the QR code and confirms it. Prints one JSON line with what it saw.
//
//   node confirm.mjs <backend url> <publishable key> <email> <password> <challenge id>
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';

const [url, key, email, password, challengeId] = process.argv.slice(2);
const client = createClient(url, key, {
  auth: { persistSession: false, autoRefreshToken: false },
  realtime: { transport: ws },
});

const out = {};
try {
  let { data, error } = await client.auth.signUp({ email, password });
  if (error) ({ data, error } = await client.auth.signInWithPassword({ email, password }));
  if (error) throw new Error(`sign-in failed: ${error.message}`);
  out.userId = data.user.id;

  const seen = await client.functions.invoke('login-challenge', { body: { action: 'get', challenge_id: challengeId } });
  if (seen.error) throw new Error(`get failed: ${seen.error.message}`);
  out.status = seen.data.status;
  out.deviceName = seen.data.device_name ?? null;
  out.sawToken = 'hashed_token' in seen.data;

  const confirmed = await client.functions.invoke('login-challenge', { body: { action: 'confirm', challenge_id: challengeId } });
  if (confirmed.error) throw new Error(`confirm failed: ${confirmed.error.message}`);
  out.confirmed = true;
} catch (e) {
  out.error = String(e.message ?? e);
}
console.log(JSON.stringify(out));
process.exit(out.error ? 1 : 0);
