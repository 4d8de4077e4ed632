-- Sharing needs the invitee's consent, and no client chooses when a row changed.
--
-- An invitation is a membership row without accepted_at: only the project's owner reads it, and
-- it gives the invitee no access to the project's rows until the invitee accepts it. Sandbox ids
-- ("default-sandbox", and the empty id that falls to the sandbox) are everyone's own: such a
-- project is never shared, and only the sandbox may carry such an id.
--
-- Applying this file again changes nothing.

-- Before every insert and update: created_at stays what it was and updated_at becomes now. An
-- API caller (signed in or anonymous) never chooses updated_at, so a row cannot claim a future
-- time and win every last-writer-wins comparison; a record it made offline keeps when it was
-- made, but never a time still to come. The service role and the database's own roles write
-- both as given. On synced tables the row takes its owner's next user_seq, as before.
create or replace function tolvane_private.stamp_row()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
declare
    owner_id uuid;
    -- The API's role: from the request's claims, else from the role the request runs as.
    from_client boolean := coalesce(auth.role(), nullif(current_setting('role', true), 'none'), '') in ('anon', 'authenticated');
begin
    if tg_op = 'UPDATE' then
        new.created_at := old.created_at;
        if from_client or new.updated_at is not distinct from old.updated_at then
            new.updated_at := now();
        end if;
    elsif from_client then
        new.created_at := least(coalesce(new.created_at, now()), now());
        new.updated_at := now();
    elsif new.updated_at is null then
        new.updated_at := now();
    end if;
    if tg_nargs > 0 then
        owner_id := (to_jsonb(new) ->> tg_argv[0])::uuid;
        new.user_seq := case when owner_id is null then null else tolvane_private.next_user_seq(owner_id) end;
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_row() from public, anon, authenticated;

-- Null while the invitation waits for the invitee's answer. Memberships made before consent
-- was asked wait for it too.
alter table public.project_members add column if not exists accepted_at timestamptz;

create or replace function tolvane_private.is_project_member(p_owner uuid, p_project_id text, p_write boolean)
returns boolean
language sql
stable
set search_path = ''
as $$
    select exists (
        select 1 from public.project_members m
        where m.owner_id = p_owner and m.project_id = p_project_id and m.user_id = (select auth.uid())
          and m.deleted_at is null and m.accepted_at is not null and (not p_write or m.role = 'write'));
$$;

drop policy if exists "member and project owner read" on public.project_members;
create policy "member and project owner read" on public.project_members for select to authenticated
    using (owner_id = (select auth.uid()) or (user_id = (select auth.uid()) and accepted_at is not null));

alter table public.projects drop constraint if exists projects_sandbox_id;
alter table public.projects add constraint projects_sandbox_id
    check (id not in ('', 'default-sandbox') or kind = 'sandbox') not valid;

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

-- The caller's invitations that wait for an answer, with the project and its owner.
create or replace function public.list_project_invitations()
returns table (owner_id uuid, project_id text, project_name text, role text, owner_display_name text,
               owner_username text, invited_at timestamptz)
language plpgsql
stable
security definer
set search_path = ''
as $$
#variable_conflict use_column
declare
    caller uuid := auth.uid();
begin
    if caller is null then
        raise exception 'permission denied for function list_project_invitations' using errcode = '42501';
    end if;
    return query
        select m.owner_id, m.project_id, pr.name, m.role, p.display_name, p.username, m.updated_at
        from public.project_members m
        join public.projects pr on pr.user_id = m.owner_id and pr.id = m.project_id and pr.deleted_at is null
        left join public.profiles p on p.id = m.owner_id
        where m.user_id = caller and m.deleted_at is null and m.accepted_at is null
        order by m.created_at;
end;
$$;

create or replace function public.accept_project_invitation(p_owner_id text, p_project_id text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
begin
    if caller is null then
        raise exception 'permission denied for function accept_project_invitation' using errcode = '42501';
    end if;
    update public.project_members set accepted_at = now()
    where owner_id::text = lower(p_owner_id) and project_id = p_project_id and user_id = caller
      and deleted_at is null and accepted_at is null;
    if not found then
        raise exception 'no such invitation' using errcode = 'P0002';
    end if;
end;
$$;

create or replace function public.decline_project_invitation(p_owner_id text, p_project_id text)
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
    update public.project_members set deleted_at = now()
    where owner_id::text = lower(p_owner_id) and project_id = p_project_id and user_id = caller
      and deleted_at is null and accepted_at is null;
    if not found then
        raise exception 'no such invitation' using errcode = 'P0002';
    end if;
end;
$$;

-- Leaving ends the caller's accepted memberships of that id; invitations are declined instead.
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
    where project_id = p_project_id and user_id = caller and deleted_at is null and accepted_at is not null;
end;
$$;

-- The accepted members of a project the caller owns or has joined (the result keeps the form
-- it had, so that the earlier migrations still apply again).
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
        where m.project_id = p_project_id and m.user_id = caller and m.deleted_at is null and m.accepted_at is not null
        limit 1;
    end if;
    if project_owner is null then
        raise exception 'not a member of this project' using errcode = '42501';
    end if;
    return query
        select m.user_id, m.role, p.display_name, p.username
        from public.project_members m
        left join public.profiles p on p.id = m.user_id
        where m.owner_id = project_owner and m.project_id = p_project_id and m.deleted_at is null and m.accepted_at is not null;
end;
$$;
