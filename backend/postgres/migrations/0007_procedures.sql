-- The remote procedures ("/rest/v1/rpc/<name>"). Each one that reads or writes past the row
-- rules runs as its owner (security definer) with an empty search_path, checks its caller
-- first and touches only what that caller may: its own rows, or the projects it owns or is a
-- member of. Anonymous callers may run none of them.

-- Public profile fields of the given users, for showing other people by id.
create or replace function public.get_profiles_by_ids(p_ids text[])
returns table (id uuid, username text, display_name text, avatar_url text)
language plpgsql
stable
security definer
set search_path = ''
as $$
#variable_conflict use_column
begin
    if auth.uid() is null and auth.role() is distinct from 'service_role' then
        raise exception 'permission denied for function get_profiles_by_ids' using errcode = '42501';
    end if;
    if p_ids is null then
        raise exception 'p_ids must be a list of user ids' using errcode = '22023';
    end if;
    return query
        select p.id, p.username, p.display_name, p.avatar_url
        from public.profiles p
        where p.id = any (array(
            select x::uuid from unnest(p_ids) as x
            where x ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'));
end;
$$;

-- Other users by user name or display name (for inviting); the query's wildcards are escaped.
create or replace function public.search_users_by_query(p_query text)
returns table (id uuid, username text, display_name text, avatar_url text)
language plpgsql
stable
security definer
set search_path = ''
as $$
#variable_conflict use_column
declare
    pattern text;
begin
    if auth.uid() is null then
        raise exception 'permission denied for function search_users_by_query' using errcode = '42501';
    end if;
    pattern := btrim(coalesce(p_query, ''));
    if pattern = '' then
        return;
    end if;
    pattern := '%' || replace(replace(replace(pattern, '\', '\\'), '%', '\%'), '_', '\_') || '%';
    return query
        select p.id, p.username, p.display_name, p.avatar_url
        from public.profiles p
        where p.id <> auth.uid()
          and (p.username ilike pattern escape '\' or p.display_name ilike pattern escape '\')
        order by p.username
        limit 20;
end;
$$;

create or replace function public.invite_project_member(p_project_id text, p_member_id text, p_role text default 'read')
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
    project_kind text;
    member uuid;
begin
    if caller is null then
        raise exception 'permission denied for function invite_project_member' using errcode = '42501';
    end if;
    if coalesce(p_role, 'read') not in ('read', 'write') then
        raise exception 'role must be "read" or "write"' using errcode = '22023';
    end if;
    select kind into project_kind from public.projects
    where id = p_project_id and user_id = caller and deleted_at is null;
    if not found then
        raise exception 'only the owner of the project may invite' using errcode = '42501';
    end if;
    -- Every user's sandbox has the same id: a member's devices would mix their own sandbox's
    -- files with the owner's.
    if project_kind = 'sandbox' then
        raise exception 'a sandbox project cannot be shared' using errcode = '22023';
    end if;
    if coalesce(p_member_id, '') = '' or p_member_id = caller::text then
        raise exception 'the member must be another user' using errcode = '22023';
    end if;
    select p.id into member from public.profiles p where p.id::text = lower(p_member_id);
    if member is null then
        raise exception 'no such user' using errcode = 'P0002';
    end if;
    insert into public.project_members (id, project_id, owner_id, user_id, role, deleted_at)
    values (caller::text || ':' || p_project_id || ':' || member::text, p_project_id, caller, member,
            coalesce(p_role, 'read'), null)
    on conflict (owner_id, project_id, user_id)
        do update set role = excluded.role, deleted_at = null;
end;
$$;

create or replace function public.remove_project_member(p_project_id text, p_member_id text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
begin
    if caller is null then
        raise exception 'permission denied for function remove_project_member' using errcode = '42501';
    end if;
    if not exists (select 1 from public.projects where id = p_project_id and user_id = caller and deleted_at is null) then
        raise exception 'only the owner of the project may remove members' using errcode = '42501';
    end if;
    update public.project_members set deleted_at = now()
    where owner_id = caller and project_id = p_project_id and user_id::text = lower(p_member_id) and deleted_at is null;
end;
$$;

-- The call names only the project id: the caller leaves every project of that id it is a
-- member of.
create or replace function public.leave_project(p_project_id text)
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
    update public.project_members set deleted_at = now()
    where project_id = p_project_id and user_id = caller and deleted_at is null;
end;
$$;

-- The live members of a project the caller owns or is a member of.
create or replace function public.list_project_members(p_project_id text)
returns table (member_id uuid, role text, display_name text, username text)
language plpgsql
stable
security definer
set search_path = ''
as $$
#variable_conflict use_column
declare
    caller uuid := auth.uid();
    project_owner uuid;
begin
    if caller is null then
        raise exception 'permission denied for function list_project_members' using errcode = '42501';
    end if;
    if exists (select 1 from public.projects where id = p_project_id and user_id = caller and deleted_at is null) then
        project_owner := caller;
    else
        select m.owner_id into project_owner from public.project_members m
        where m.project_id = p_project_id and m.user_id = caller and m.deleted_at is null
        limit 1;
    end if;
    if project_owner is null then
        raise exception 'not a member of this project' using errcode = '42501';
    end if;
    return query
        select m.user_id, m.role, p.display_name, p.username
        from public.project_members m
        left join public.profiles p on p.id = m.user_id
        where m.owner_id = project_owner and m.project_id = p_project_id and m.deleted_at is null;
end;
$$;

-- The memory consolidation lock: two devices of a user never consolidate at once, and only the
-- holder finishes or rolls back its own run. Each call works on the caller's own row only; an
-- advisory lock per user makes the read and the write one step.

-- Acquires when nobody else holds a live lock and at least p_min_hours passed since the last
-- consolidation; the last time moves to now and the time before is answered as "prior".
create or replace function public.acquire_consolidation_lock(p_device text, p_ttl_min double precision default 60,
                                                             p_min_hours double precision default 0)
returns jsonb
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
    device text := btrim(coalesce(p_device, ''));
    lock_row public.cc_memory_consolidation_lock;
    last_time timestamptz;
begin
    if caller is null then
        raise exception 'permission denied for function acquire_consolidation_lock' using errcode = '42501';
    end if;
    if device = '' then
        raise exception 'p_device is required' using errcode = '22023';
    end if;
    if p_ttl_min is null or p_ttl_min <= 0 then
        raise exception 'p_ttl_min must be positive' using errcode = '22023';
    end if;
    if p_min_hours is null or p_min_hours < 0 then
        raise exception 'p_min_hours must not be negative' using errcode = '22023';
    end if;
    perform pg_advisory_xact_lock(hashtextextended('consolidation:' || caller::text, 0));
    select * into lock_row from public.cc_memory_consolidation_lock where user_id = caller;
    last_time := lock_row.last_consolidated_at;
    if coalesce(lock_row.holder, '') not in ('', device) and lock_row.locked_until > now() then
        return jsonb_build_object('acquired', false, 'prior', last_time);
    end if;
    if last_time is not null and now() - last_time < make_interval(secs => p_min_hours * 3600) then
        return jsonb_build_object('acquired', false, 'prior', last_time);
    end if;
    insert into public.cc_memory_consolidation_lock (user_id, holder, locked_until, last_consolidated_at)
    values (caller, device, now() + make_interval(secs => p_ttl_min * 60), now())
    on conflict (user_id) do update
        set holder = excluded.holder, locked_until = excluded.locked_until,
            last_consolidated_at = excluded.last_consolidated_at;
    return jsonb_build_object('acquired', true, 'prior', last_time);
end;
$$;

-- The holder's run finished: the last_time consolidation is now, and the lock is free.
create or replace function public.finish_consolidation_lock(p_device text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
begin
    if auth.uid() is null then
        raise exception 'permission denied for function finish_consolidation_lock' using errcode = '42501';
    end if;
    update public.cc_memory_consolidation_lock
    set holder = null, locked_until = null, last_consolidated_at = now()
    where user_id = auth.uid() and holder = btrim(coalesce(p_device, '')) and locked_until > now();
end;
$$;

-- The holder's run failed or was stopped: the last_time consolidation goes back to p_prior.
create or replace function public.rollback_consolidation_lock(p_device text, p_prior timestamptz default null)
returns void
language plpgsql
security definer
set search_path = ''
as $$
begin
    if auth.uid() is null then
        raise exception 'permission denied for function rollback_consolidation_lock' using errcode = '42501';
    end if;
    update public.cc_memory_consolidation_lock
    set holder = null, locked_until = null, last_consolidated_at = p_prior
    where user_id = auth.uid() and holder = btrim(coalesce(p_device, '')) and locked_until > now();
end;
$$;

-- Only signed-in callers (and the service role) run the procedures.
do $$
declare
    f regprocedure;
begin
    for f in select p.oid::regprocedure from pg_proc p join pg_namespace n on n.oid = p.pronamespace
             where n.nspname = 'public' and p.proname in (
                 'get_profiles_by_ids', 'search_users_by_query', 'invite_project_member', 'remove_project_member',
                 'leave_project', 'list_project_members', 'acquire_consolidation_lock', 'finish_consolidation_lock',
                 'rollback_consolidation_lock') loop
        execute format('revoke all on function %s from public, anon', f);
        execute format('grant execute on function %s to authenticated, service_role', f);
    end loop;
end;
$$;
