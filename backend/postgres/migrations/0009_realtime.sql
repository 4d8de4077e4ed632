-- Private realtime channels. A user's remote-control channel "remote:<user id>" carries what
-- drives that user's devices: only that signed-in user joins it, receives on it, sends on it and
-- tracks presence on it. No other private channel is open to anyone; row changes on public
-- channels follow the tables' own row rules.

drop policy if exists "remote channel: its user receives" on realtime.messages;
drop policy if exists "remote channel: its user sends" on realtime.messages;

create policy "remote channel: its user receives" on realtime.messages for select to authenticated
    using (realtime.topic() = 'remote:' || (select auth.uid())::text
           and realtime.messages.extension in ('broadcast', 'presence'));
create policy "remote channel: its user sends" on realtime.messages for insert to authenticated
    with check (realtime.topic() = 'remote:' || (select auth.uid())::text
                and realtime.messages.extension in ('broadcast', 'presence'));
