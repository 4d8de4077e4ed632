// A second client of the same user follows one plant group's member rows, as another device's
// page would.
//   node watch_group_members.mjs <url> <key> <email> <password> <group id> <changes>
// Prints one JSON line per event: {"ready": true} once subscribed, then {"type", "tree_id"} per
// change (tree_id null when the change does not carry it), then exits after <changes> changes
// or 20 seconds ({"error": <text>} on failure).
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';

const [url, key, email, password, groupId, changes] = process.argv.slice(2);
const client = createClient(url, key, {
  auth: { persistSession: false, autoRefreshToken: false },
  realtime: { transport: ws },  // Node 20 has no WebSocket of its own
});
const print = (line) => console.log(JSON.stringify(line));
setTimeout(() => { print({ error: 'timed out' }); process.exit(0); }, 20000);
try {
  const signIn = await client.auth.signInWithPassword({ email, password });
  if (signIn.error) throw new Error(`sign-in failed: ${signIn.error.message}`);
  let seen = 0;
  client.channel('group-members-peer')
    .on('postgres_changes', { event: '*', schema: 'public', table: 'orchard_plant_group_members', filter: `group_id=eq.${groupId}` },
        (payload) => {
          print({ type: payload.eventType, tree_id: payload.new?.tree_id ?? payload.old?.tree_id ?? null });
          if (++seen >= Number(changes)) process.exit(0);
        })
    .subscribe((status, err) => {
      if (status === 'SUBSCRIBED') print({ ready: true });
      else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') { print({ error: String(err?.message ?? status) }); process.exit(0); }
    });
} catch (e) {
  print({ error: String(e.message ?? e) });
  process.exit(0);
}
