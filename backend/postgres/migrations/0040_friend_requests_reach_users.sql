-- A friend request to an id that is no user's (never was, or an account since deleted) reaches no
-- one: a row in that id's name would belong to nobody, and no account deletion or quota would
-- ever reach it. The sender keeps its own row. Applying this file again changes nothing.
create or replace function tolvane_private.mirror_friendship()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
declare
    other_status text := tolvane_private.friendship_status(new.friend_id, new.user_id);
    greeting text := tolvane_private.request_greeting(new.remark_info);
begin
    if new.status = 'pending_sent'
       and (other_status is not null or exists (select 1 from public.profiles where id = new.friend_id)) then
        insert into public.fc_friendships as f (user_id, friend_id, status, remark_info, mtime)
        values (new.friend_id, new.user_id, 'pending_received', tolvane_private.with_request_greeting('{}'::jsonb, greeting), now())
        on conflict (user_id, friend_id) do update
            set status = 'pending_received', remark_info = tolvane_private.with_request_greeting(f.remark_info, greeting), mtime = now()
        where f.status <> 'blocked' and not (f.status = 'pending_received' and f.mtime > now() - interval '1 hour');
    elsif new.status = 'accepted' and other_status = 'pending_sent' then
        update public.fc_friendships set status = 'accepted', mtime = now()
        where user_id = new.friend_id and friend_id = new.user_id;
    end if;
    return null;
end;
$$;
revoke all on function tolvane_private.mirror_friendship() from public, anon, authenticated;
