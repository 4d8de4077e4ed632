-- The friend chat's deletions hold and its messages pass only between friends; a user's private
-- channel is open only to a session that has not ended.
--
-- A deletion ('blocked') is its owner's word until the owner asks again: a request from the
-- deleted user no longer turns the row back into 'pending_received'. A message needs both
-- users to hold the other as 'accepted', so a stranger, a deleted friend or someone the
-- receiver deleted cannot send, nor turn an old message to a new receiver. A message row holds
-- a text (or an attachment's link) and the attachment's few details; the attachment itself
-- lives in storage.

-- Whether both users hold the other as a friend. Reads past the row rules: the caller asks only
-- about itself and the person its message names.
create or replace function tolvane_private.are_friends(p_a uuid, p_b uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select coalesce(tolvane_private.friendship_status(p_a, p_b) = 'accepted', false)
           and coalesce(tolvane_private.friendship_status(p_b, p_a) = 'accepted', false);
$$;
revoke all on function tolvane_private.are_friends(uuid, uuid) from public, anon;
grant execute on function tolvane_private.are_friends(uuid, uuid) to authenticated;

-- The other person's row follows the owner's: a request becomes 'pending_received' there, an
-- accepted request makes it 'accepted'. A deletion leaves it as it is, and a request never
-- reaches a row that deleted its sender.
create or replace function tolvane_private.mirror_friendship()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
declare
    other_status text := tolvane_private.friendship_status(new.friend_id, new.user_id);
begin
    if new.status = 'pending_sent' then
        insert into public.fc_friendships as f (user_id, friend_id, status, mtime)
        values (new.friend_id, new.user_id, 'pending_received', now())
        on conflict (user_id, friend_id) do update set status = 'pending_received', mtime = now()
        where f.status <> 'blocked';
    elsif new.status = 'accepted' and other_status = 'pending_sent' then
        update public.fc_friendships set status = 'accepted', mtime = now()
        where user_id = new.friend_id and friend_id = new.user_id;
    end if;
    return null;
end;
$$;
revoke all on function tolvane_private.mirror_friendship() from public, anon, authenticated;

drop policy if exists "friends only: insert" on public.fc_chat_messages;
drop policy if exists "friends only: update" on public.fc_chat_messages;
drop policy if exists "friends only: delete" on public.fc_chat_messages;
create policy "friends only: insert" on public.fc_chat_messages as restrictive for insert to authenticated
    with check (tolvane_private.are_friends(sender_id, receiver_id));
create policy "friends only: update" on public.fc_chat_messages as restrictive for update to authenticated
    using (tolvane_private.are_friends(sender_id, receiver_id))
    with check (tolvane_private.are_friends(sender_id, receiver_id));
create policy "friends only: delete" on public.fc_chat_messages as restrictive for delete to authenticated
    using (tolvane_private.are_friends(sender_id, receiver_id));

-- Stored messages are left as they are; every new or changed one keeps to the sizes.
alter table public.fc_chat_messages drop constraint if exists fc_chat_messages_size;
alter table public.fc_chat_messages add constraint fc_chat_messages_size check (
    octet_length(coalesce(content, '')) <= 65536
    and octet_length(msg_type) <= 32
    and octet_length(payload::text) <= 4096
) not valid;

-- Whether the caller's token belongs to a session that is still live: signing out ends it, and
-- so does the session's own time limit. A token outlives its session until it expires.
create or replace function tolvane_private.session_live()
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select exists (
        select 1 from auth.sessions s
        where s.id = nullif(nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'session_id', '')::uuid
          and s.user_id = (select auth.uid())
          and (s.not_after is null or s.not_after > now()));
$$;
revoke all on function tolvane_private.session_live() from public, anon;
grant execute on function tolvane_private.session_live() to authenticated;

-- A user's remote-control channel: only that user, and only from a live session.
drop policy if exists "remote channel: its user receives" on realtime.messages;
drop policy if exists "remote channel: its user sends" on realtime.messages;
create policy "remote channel: its user receives" on realtime.messages for select to authenticated
    using (realtime.topic() = 'remote:' || (select auth.uid())::text
           and realtime.messages.extension in ('broadcast', 'presence')
           and tolvane_private.session_live());
create policy "remote channel: its user sends" on realtime.messages for insert to authenticated
    with check (realtime.topic() = 'remote:' || (select auth.uid())::text
                and realtime.messages.extension in ('broadcast', 'presence')
                and tolvane_private.session_live());
