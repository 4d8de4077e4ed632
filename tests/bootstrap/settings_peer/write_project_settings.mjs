// A second client of the same user writes one project settings layer, as another device would.
//   node write_project_settings.mjs <url> <key> <email> <password> <project id> <scope> <settings json>
// Prints one JSON line: {"written": true} or {"error": <text>}.
import { createClient } from '@supabase/supabase-js';
import ws from 'ws';

const [url, key, email, password, projectId, scope, settings] = process.argv.slice(2);
const client = createClient(url, key, {
  auth: { persistSession: false, autoRefreshToken: false },
  realtime: { transport: ws },  // Node 20 has no WebSocket of its own; this client only writes a row
});
try {
  const signIn = await client.auth.signInWithPassword({ email, password });
  if (signIn.error) throw new Error(`sign-in failed: ${signIn.error.message}`);
  const row = { user_id: signIn.data.user.id, project_id: projectId, scope, settings: JSON.parse(settings) };
  const { error } = await client.from('project_settings').upsert(row, { onConflict: 'user_id,project_id,scope' });
  if (error) throw new Error(error.message);
  console.log(JSON.stringify({ written: true }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e.message ?? e) }));
}
process.exit(0);
