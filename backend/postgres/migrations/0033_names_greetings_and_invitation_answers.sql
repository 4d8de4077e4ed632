-- What another user or an older client may store is bounded by what devices do with it.
--
-- Devices turn project ids, project file paths and memory names into folders and files below
-- their own: only plain names are taken (no "." or "..", no slash, backslash, colon or control
-- character, at most 200 characters), file paths are relative paths of plain names, and a
-- sub-agent memory file outside the user's scope names its project. A memory row's mtime dates
-- it against the device's files, so an API caller never sets it ahead of now (like created_at;
-- a time already past, the file's own, is kept so that pulled files keep it). A friend
-- request's greeting is short and a request sent again soon after the last one does not raise it
-- anew. An invitee may decline for good; an owner asks again a day after a plain decline at the
-- earliest. Leaving a project names its owner, since project ids are each owner's own.
--
-- The new checks hold for new and changed rows (rows stored before them stay readable).
-- Applying this file again changes nothing.

create or replace function tolvane_private.is_plain_name(p_name text)
returns boolean
language sql
immutable
set search_path = ''
as $$
    select p_name is not null and p_name <> '' and p_name not in ('.', '..') and char_length(p_name) <= 200
           and p_name !~ '[/\\:[:cntrl:]]';
$$;

create or replace function tolvane_private.is_relative_path(p_path text)
returns boolean
language sql
immutable
set search_path = ''
as $$
    select p_path is not null and p_path <> '' and char_length(p_path) <= 800
           and not exists (select 1 from unnest(string_to_array(p_path, '/')) as s(part) where not tolvane_private.is_plain_name(s.part));
$$;

-- The empty id is the sandbox's (the sandbox rule keeps it to the sandbox).
alter table public.projects drop constraint if exists projects_plain_id;
alter table public.projects add constraint projects_plain_id
    check (id = '' or tolvane_private.is_plain_name(id)) not valid;

alter table public.project_files drop constraint if exists project_files_plain_names;
alter table public.project_files add constraint project_files_plain_names
    check (tolvane_private.is_plain_name(project_id) and tolvane_private.is_relative_path(path)) not valid;

alter table public.cc_user_memories drop constraint if exists cc_user_memories_plain_names;
alter table public.cc_user_memories add constraint cc_user_memories_plain_names
    check (tolvane_private.is_plain_name(project_id) and tolvane_private.is_plain_name(slug)) not valid;

-- User-scoped files sit under the project "__global__" (older devices may have left it empty).
alter table public.cc_agent_memory_files drop constraint if exists cc_agent_memory_files_plain_names;
alter table public.cc_agent_memory_files add constraint cc_agent_memory_files_plain_names
    check (scope in ('user', 'project', 'local')
           and ((scope = 'user' and project_id = '') or tolvane_private.is_plain_name(project_id))
           and tolvane_private.is_plain_name(agent_type) and tolvane_private.is_plain_name(file_name)) not valid;

-- Before every insert and update from an API caller: an mtime ahead of now (or none) becomes
-- now. The service role and the database's own roles write it as given.
create or replace function tolvane_private.stamp_mtime()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if coalesce(auth.role(), nullif(current_setting('role', true), 'none'), '') in ('anon', 'authenticated') then
        new.mtime := least(coalesce(new.mtime, now()), now());
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_mtime() from public, anon, authenticated;

drop trigger if exists stamp_mtime on public.cc_user_memories;
create trigger stamp_mtime before insert or update on public.cc_user_memories
    for each row execute function tolvane_private.stamp_mtime();
drop trigger if exists stamp_mtime on public.cc_agent_memory_files;
create trigger stamp_mtime before insert or update on public.cc_agent_memory_files
    for each row execute function tolvane_private.stamp_mtime();

-- A greeting is at most 200 characters (the app offers 50); the remark around it is bounded
-- like a message.
alter table public.fc_friendships drop constraint if exists fc_friendships_greeting;
alter table public.fc_friendships add constraint fc_friendships_greeting
    check (octet_length(remark_info::text) <= 65536
           and char_length(case when jsonb_typeof(remark_info -> 'requestMessage') = 'string' then remark_info ->> 'requestMessage' else '' end) <= 200
           and char_length(case when jsonb_typeof(remark_info -> 'verifyMessage') = 'string' then remark_info ->> 'verifyMessage' else '' end) <= 200)
    not valid;

-- A request sent again within the hour after the last one stays the one the other person has:
-- asking again and again neither raises it anew nor replaces its greeting.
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
        where f.status <> 'blocked' and not (f.status = 'pending_received' and f.mtime > now() - interval '1 hour');
    elsif new.status = 'accepted' and other_status = 'pending_sent' then
        update public.fc_friendships set status = 'accepted', mtime = now()
        where user_id = new.friend_id and friend_id = new.user_id;
    end if;
    return null;
end;
$$;
revoke all on function tolvane_private.mirror_friendship() from public, anon, authenticated;

-- When the invitee last declined an invitation to the project, and whether the invitee takes no
-- more invitations from its owner, to any project.
alter table public.project_members add column if not exists declined_at timestamptz;
alter table public.project_members add column if not exists refuses_owner boolean not null default false;

create or replace function public.invite_project_member(p_project_id text, p_member_id text, p_role text default 'read')
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
    member uuid;
begin
    if caller is null then
        raise exception 'permission denied for function invite_project_member' using errcode = '42501';
    end if;
    if coalesce(p_role, 'read') not in ('read', 'write') then
        raise exception 'role must be "read" or "write"' using errcode = '22023';
    end if;
    -- By the id, whatever kind the owner gave the project.
    if coalesce(p_project_id, '') in ('', 'default-sandbox') then
        raise exception 'a sandbox project cannot be shared' using errcode = '22023';
    end if;
    if not exists (select 1 from public.projects where id = p_project_id and user_id = caller and deleted_at is null) then
        raise exception 'only the owner of the project may invite' using errcode = '42501';
    end if;
    if coalesce(p_member_id, '') = '' or p_member_id = caller::text then
        raise exception 'the member must be another user' using errcode = '22023';
    end if;
    select p.id into member from public.profiles p where p.id::text = lower(p_member_id);
    if member is null then
        raise exception 'no such user' using errcode = 'P0002';
    end if;
    -- An invitee who declined is asked again only after a while, and one who declined for good
    -- not at all.
    if exists (select 1 from public.project_members m where m.owner_id = caller and m.user_id = member and m.refuses_owner) then
        raise exception 'the user takes no more invitations from you' using errcode = '42501';
    end if;
    if exists (select 1 from public.project_members m
               where m.owner_id = caller and m.project_id = p_project_id and m.user_id = member
                 and (m.accepted_at is null or m.deleted_at is not null) and m.declined_at > now() - interval '24 hours') then
        raise exception 'the user declined this invitation; it can be sent again a day later' using errcode = 'P0001';
    end if;
    -- A live member only gets the new role; anyone else gets an invitation to answer.
    insert into public.project_members (id, project_id, owner_id, user_id, role, deleted_at, accepted_at)
    values (caller::text || ':' || p_project_id || ':' || member::text, p_project_id, caller, member,
            coalesce(p_role, 'read'), null, null)
    on conflict (owner_id, project_id, user_id)
        do update set role = excluded.role,
                      accepted_at = case when public.project_members.deleted_at is null then public.project_members.accepted_at end,
                      deleted_at = null;
end;
$$;

-- Declining may refuse the owner for good ("不再接受此人的邀请"): the owner's other waiting
-- invitations to the caller go with it.
drop function if exists public.decline_project_invitation(text, text);
create or replace function public.decline_project_invitation(p_owner_id text, p_project_id text, p_refuse_owner boolean default false)
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
begin
    if caller is null then
        raise exception 'permission denied for function decline_project_invitation' using errcode = '42501';
    end if;
    update public.project_members set deleted_at = now(), declined_at = now(), refuses_owner = coalesce(p_refuse_owner, false)
    where owner_id::text = lower(p_owner_id) and project_id = p_project_id and user_id = caller
      and deleted_at is null and accepted_at is null;
    if not found then
        raise exception 'no such invitation' using errcode = 'P0002';
    end if;
    if coalesce(p_refuse_owner, false) then
        update public.project_members set deleted_at = now(), declined_at = now()
        where owner_id::text = lower(p_owner_id) and user_id = caller and deleted_at is null and accepted_at is null;
    end if;
end;
$$;

-- Leaving ends the caller's accepted membership of that owner's project; invitations are
-- declined instead.
drop function if exists public.leave_project(text);
create or replace function public.leave_project(p_project_id text, p_owner_id text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
begin
    if caller is null then
        raise exception 'permission denied for function leave_project' using errcode = '42501';
    end if;
    if coalesce(p_owner_id, '') = '' then
        raise exception 'leaving a project names its owner (p_owner_id)' using errcode = '22023';
    end if;
    update public.project_members set deleted_at = now()
    where owner_id::text = lower(p_owner_id) and project_id = p_project_id and user_id = caller
      and deleted_at is null and accepted_at is not null;
end;
$$;

-- Only signed-in callers (and the service role) run them.
revoke all on function public.leave_project(text, text) from public, anon;
grant execute on function public.leave_project(text, text) to authenticated, service_role;
revoke all on function public.decline_project_invitation(text, text, boolean) from public, anon;
grant execute on function public.decline_project_invitation(text, text, boolean) to authenticated, service_role;

-- A project file's key is its owner and id: a write member's insert under the owner that meets
-- a row of another of the owner's projects is refused like any other refusal, before the
-- conflict could tell that the id is taken there.
create or replace function tolvane_private.refuse_hidden_project_file()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if coalesce(auth.role(), nullif(current_setting('role', true), 'none'), '') in ('anon', 'authenticated')
       and exists (select 1 from public.project_files f
                   where f.user_id = new.user_id and f.id = new.id and f.user_id is distinct from auth.uid()
                     and not tolvane_private.is_project_member(f.user_id, f.project_id, false)) then
        raise exception 'new row violates row-level security policy for table "project_files"' using errcode = '42501';
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.refuse_hidden_project_file() from public, anon, authenticated;
drop trigger if exists refuse_hidden_key on public.project_files;
create trigger refuse_hidden_key before insert on public.project_files
    for each row execute function tolvane_private.refuse_hidden_project_file();
