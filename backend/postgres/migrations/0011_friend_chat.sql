-- The friend chat: one friendship row per user and other person, and the messages between two
-- users. Each user writes only their own friendship rows; the database keeps the other person's
-- row in step (a request shows up there as 'pending_received', an accept makes both 'accepted').
-- A message is written by its sender (always the caller), read by its sender and its receiver,
-- and numbered above both users' last numbers, so each of them pulls it after their own cursor.
-- The receiver of a message reads the attachment its payload names by "object_path".

create table if not exists public.fc_friendships (
    user_id uuid not null default auth.uid(),
    friend_id uuid not null,
    status text not null,
    alias text,
    remark_info jsonb not null default '{}',
    mtime timestamptz not null default now(),
    user_seq bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    deleted_at timestamptz,
    primary key (user_id, friend_id),
    constraint fc_friendships_status check (status in ('pending_sent', 'pending_received', 'accepted', 'blocked')),
    constraint fc_friendships_not_self check (user_id <> friend_id)
);
create index if not exists fc_friendships_owner_seq on public.fc_friendships (user_id, user_seq);
select tolvane_private.attach_stamps('fc_friendships', 'user_id');

create table if not exists public.fc_chat_messages (
    id uuid not null default gen_random_uuid(),
    sender_id uuid not null default auth.uid(),
    receiver_id uuid not null,
    msg_type text not null,
    content text,
    payload jsonb not null default '{}',
    mtime timestamptz not null default now(),
    user_seq bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    deleted_at timestamptz,
    primary key (sender_id, id)
);
create index if not exists fc_chat_messages_owner_seq on public.fc_chat_messages (sender_id, user_seq);
select tolvane_private.attach_stamps('fc_chat_messages');

-- The next number above the last of every one of the users, which all of them then hold. The
-- counters are locked in id order (no two writers wait on each other crosswise) until the
-- writing transaction commits.
create or replace function tolvane_private.next_shared_seq(p_users uuid[])
returns bigint
language plpgsql
security definer
set search_path = ''
as $$
declare
    next_seq bigint;
begin
    insert into tolvane_private.user_seqs (user_id, seq)
    select distinct u, 0 from unnest(p_users) u where u is not null
    on conflict (user_id) do nothing;
    perform 1 from tolvane_private.user_seqs where user_id = any (p_users) order by user_id for update;
    select coalesce(max(seq), 0) + 1 into next_seq from tolvane_private.user_seqs where user_id = any (p_users);
    update tolvane_private.user_seqs set seq = next_seq where user_id = any (p_users);
    return next_seq;
end;
$$;
revoke all on function tolvane_private.next_shared_seq(uuid[]) from public, anon, authenticated;

-- What a signed-in user's write may not choose: the time of the change and, for a message, its
-- sender. The service role's writes are taken as given.
create or replace function tolvane_private.stamp_friend_chat_row()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if (select auth.uid()) is not null then
        new.mtime := now();
        if tg_table_name = 'fc_chat_messages' then
            new.sender_id := (select auth.uid());
        end if;
    end if;
    if tg_table_name = 'fc_chat_messages' then
        new.user_seq := tolvane_private.next_shared_seq(array[new.sender_id, new.receiver_id]);
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_friend_chat_row() from public, anon, authenticated;

drop trigger if exists stamp_friend_chat_row on public.fc_friendships;
create trigger stamp_friend_chat_row before insert or update on public.fc_friendships
    for each row execute function tolvane_private.stamp_friend_chat_row();
drop trigger if exists stamp_friend_chat_row on public.fc_chat_messages;
create trigger stamp_friend_chat_row before insert or update on public.fc_chat_messages
    for each row execute function tolvane_private.stamp_friend_chat_row();

-- The status of a user's row about another, null when there is none. Reads past the row rules,
-- which only ever ask about the caller and the person the caller's own row names.
create or replace function tolvane_private.friendship_status(p_user uuid, p_friend uuid)
returns text
language sql
stable
security definer
set search_path = ''
as $$
    select status from public.fc_friendships where user_id = p_user and friend_id = p_friend;
$$;
revoke all on function tolvane_private.friendship_status(uuid, uuid) from public, anon;
grant execute on function tolvane_private.friendship_status(uuid, uuid) to authenticated;

-- A request and a deletion are always the caller's to make; 'accepted' answers the friend's
-- request (or keeps a friendship that stands), and 'pending_received' is only ever kept.
create or replace function tolvane_private.may_write_friendship(p_user uuid, p_friend uuid, p_status text)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select p_user = (select auth.uid()) and case p_status
        when 'pending_sent' then true
        when 'blocked' then true
        when 'accepted' then coalesce(tolvane_private.friendship_status(p_friend, p_user) = 'pending_sent', false)
                             or coalesce(tolvane_private.friendship_status(p_user, p_friend) = 'accepted', false)
        when 'pending_received' then coalesce(tolvane_private.friendship_status(p_user, p_friend) = 'pending_received', false)
        else false
    end;
$$;
revoke all on function tolvane_private.may_write_friendship(uuid, uuid, text) from public, anon;
grant execute on function tolvane_private.may_write_friendship(uuid, uuid, text) to authenticated;

-- The other person's row follows the owner's: a request becomes 'pending_received' there, an
-- accepted request makes it 'accepted'. A deletion leaves it as it is.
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
        insert into public.fc_friendships (user_id, friend_id, status, mtime)
        values (new.friend_id, new.user_id, 'pending_received', now())
        on conflict (user_id, friend_id) do update set status = 'pending_received', mtime = now();
    elsif new.status = 'accepted' and other_status = 'pending_sent' then
        update public.fc_friendships set status = 'accepted', mtime = now()
        where user_id = new.friend_id and friend_id = new.user_id;
    end if;
    return null;
end;
$$;
revoke all on function tolvane_private.mirror_friendship() from public, anon, authenticated;

drop trigger if exists mirror_friendship on public.fc_friendships;
create trigger mirror_friendship after insert or update on public.fc_friendships
    for each row execute function tolvane_private.mirror_friendship();

select tolvane_private.apply_row_rules('fc_friendships', 'user_id', 'owner', 'custom');
create policy "owner inserts" on public.fc_friendships for insert to authenticated
    with check (tolvane_private.may_write_friendship(user_id, friend_id, status));
create policy "owner updates" on public.fc_friendships for update to authenticated
    using (user_id = (select auth.uid()))
    with check (tolvane_private.may_write_friendship(user_id, friend_id, status));
create policy "owner deletes" on public.fc_friendships for delete to authenticated
    using (user_id = (select auth.uid()));

select tolvane_private.apply_row_rules('fc_chat_messages', 'sender_id', 'custom', 'owner');
create policy "sender and receiver read" on public.fc_chat_messages for select to authenticated
    using (sender_id = (select auth.uid()) or receiver_id = (select auth.uid()));

drop policy if exists "message receiver: read" on storage.objects;
create policy "message receiver: read" on storage.objects for select to authenticated
    using (bucket_id = 'friend-attachments'
           and exists (select 1 from public.fc_chat_messages m
                       where m.receiver_id = (select auth.uid())
                         and m.sender_id::text = (storage.foldername(name))[1]
                         and m.payload ->> 'object_path' = name));
