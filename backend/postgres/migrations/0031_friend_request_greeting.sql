-- A request reaches the other person's row with its greeting: the receiver's remark gets the
-- greeting of the sender's remark as "requestMessage". The rest of the sender's remark (memo,
-- photos) and its alias stay the sender's.

create or replace function tolvane_private.request_greeting(p_remark jsonb)
returns text
language sql
immutable
set search_path = ''
as $$
    select coalesce(nullif(btrim(case when jsonb_typeof(p_remark -> 'requestMessage') = 'string' then p_remark ->> 'requestMessage' end), ''),
                    nullif(btrim(case when jsonb_typeof(p_remark -> 'verifyMessage') = 'string' then p_remark ->> 'verifyMessage' end), ''));
$$;
revoke all on function tolvane_private.request_greeting(jsonb) from public, anon, authenticated;

-- The receiver's remark with that greeting in it (or none when the request carries none).
create or replace function tolvane_private.with_request_greeting(p_remark jsonb, p_greeting text)
returns jsonb
language sql
immutable
set search_path = ''
as $$
    select case when p_greeting is null
                then (case when jsonb_typeof(p_remark) = 'object' then p_remark else '{}'::jsonb end) - 'verifyMessage' - 'requestMessage'
                else ((case when jsonb_typeof(p_remark) = 'object' then p_remark else '{}'::jsonb end) - 'verifyMessage')
                     || jsonb_build_object('requestMessage', p_greeting)
           end;
$$;
revoke all on function tolvane_private.with_request_greeting(jsonb, text) from public, anon, authenticated;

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
    if new.status = 'pending_sent' then
        insert into public.fc_friendships as f (user_id, friend_id, status, remark_info, mtime)
        values (new.friend_id, new.user_id, 'pending_received', tolvane_private.with_request_greeting('{}'::jsonb, greeting), now())
        on conflict (user_id, friend_id) do update
            set status = 'pending_received', remark_info = tolvane_private.with_request_greeting(f.remark_info, greeting), mtime = now()
        where f.status <> 'blocked';
    elsif new.status = 'accepted' and other_status = 'pending_sent' then
        update public.fc_friendships set status = 'accepted', mtime = now()
        where user_id = new.friend_id and friend_id = new.user_id;
    end if;
    return null;
end;
$$;
revoke all on function tolvane_private.mirror_friendship() from public, anon, authenticated;
