-- Chat sessions, analytics events, settings layers, and projects with their sharing: the
-- members of a project and the project's instruction files.

-- One row per chat session of a user: the whole transcript, gzip-compressed, with its summary.
create table if not exists public.cc_chat_sessions (
    user_id uuid not null default auth.uid(),
    session_id text not null,
    device_id text,
    title text,
    body_gz bytea,
    line_count bigint not null default 0,
    byte_size bigint not null default 0,
    forked_from text,
    project_id text,
    mtime timestamptz not null default now(),
    deleted boolean not null default false,
    user_seq bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    deleted_at timestamptz,
    primary key (user_id, session_id)
);
create index if not exists cc_chat_sessions_owner_seq on public.cc_chat_sessions (user_id, user_seq);
select tolvane_private.attach_stamps('cc_chat_sessions', 'user_id');
select tolvane_private.apply_row_rules('cc_chat_sessions', 'user_id', 'owner', 'owner');

create table if not exists public.analytics_events (
    id uuid not null default gen_random_uuid(),
    user_id uuid not null default auth.uid(),
    event_name text not null,
    metadata jsonb not null default '{}'::jsonb,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (user_id, id)
);
select tolvane_private.attach_stamps('analytics_events');
select tolvane_private.apply_row_rules('analytics_events', 'user_id', 'owner', 'owner');

create table if not exists public.project_settings (
    user_id uuid not null default auth.uid(),
    project_id text not null,
    scope text not null,
    settings jsonb not null default '{}'::jsonb,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (user_id, project_id, scope),
    constraint project_settings_scope check (scope in ('project', 'local'))
);
select tolvane_private.attach_stamps('project_settings');
select tolvane_private.apply_row_rules('project_settings', 'user_id', 'owner', 'owner');

-- Project ids are chosen by each user's devices ("default-sandbox" is everyone's sandbox): a
-- project is its owner and its id.
create table if not exists public.projects (
    id text not null,
    user_id uuid not null default auth.uid(),
    name text not null,
    kind text not null,
    visibility text not null,
    user_seq bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    deleted_at timestamptz,
    primary key (user_id, id)
);
create index if not exists projects_owner_seq on public.projects (user_id, user_seq);
select tolvane_private.attach_stamps('projects', 'user_id');

-- One row per member of a shared project, owned by the member (so the member's own pull brings
-- it) and naming the project's owner. Only the sharing procedures write it.
create table if not exists public.project_members (
    id text not null,
    project_id text not null,
    owner_id uuid not null,
    user_id uuid not null,
    role text not null,
    user_seq bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    deleted_at timestamptz,
    primary key (user_id, id)
);
create unique index if not exists project_members_owner_id_project_id_user_id_key
    on public.project_members (owner_id, project_id, user_id);
create index if not exists project_members_owner_seq on public.project_members (user_id, user_seq);
select tolvane_private.attach_stamps('project_members', 'user_id');
select tolvane_private.apply_row_rules('project_members', 'user_id', 'custom', 'nobody');
create policy "member and project owner read" on public.project_members for select to authenticated
    using (user_id = (select auth.uid()) or owner_id = (select auth.uid()));

-- A project's instruction files, kept under the project owner's user id: the owner and the
-- members of that owner's project read them, the owner and its "write" members write them.
create table if not exists public.project_files (
    id text not null,
    user_id uuid not null default auth.uid(),
    project_id text not null,
    path text not null,
    content text not null,
    user_seq bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    deleted_at timestamptz,
    primary key (user_id, id)
);
create index if not exists project_files_owner_seq on public.project_files (user_id, user_seq);
select tolvane_private.attach_stamps('project_files', 'user_id');

-- Whether the caller is a live member of the owner's project (with the write role when asked).
-- Reads only the caller's own membership rows, which the caller may read anyway.
create or replace function tolvane_private.is_project_member(p_owner uuid, p_project_id text, p_write boolean)
returns boolean
language sql
stable
set search_path = ''
as $$
    select exists (
        select 1 from public.project_members m
        where m.owner_id = p_owner and m.project_id = p_project_id and m.user_id = (select auth.uid())
          and m.deleted_at is null and (not p_write or m.role = 'write'));
$$;
revoke all on function tolvane_private.is_project_member(uuid, text, boolean) from public, anon;
grant execute on function tolvane_private.is_project_member(uuid, text, boolean) to authenticated;

-- The owner's projects are readable by their members too; only the owner writes them.
select tolvane_private.apply_row_rules('projects', 'user_id', 'custom', 'owner');
create policy "owner and members read" on public.projects for select to authenticated
    using (user_id = (select auth.uid()) or tolvane_private.is_project_member(user_id, id, false));

select tolvane_private.apply_row_rules('project_files', 'user_id', 'custom', 'custom');
create policy "owner and members read" on public.project_files for select to authenticated
    using (user_id = (select auth.uid()) or tolvane_private.is_project_member(user_id, project_id, false));
create policy "owner and write members insert" on public.project_files for insert to authenticated
    with check (user_id = (select auth.uid()) or tolvane_private.is_project_member(user_id, project_id, true));
create policy "owner and write members update" on public.project_files for update to authenticated
    using (user_id = (select auth.uid()) or tolvane_private.is_project_member(user_id, project_id, true))
    with check (user_id = (select auth.uid()) or tolvane_private.is_project_member(user_id, project_id, true));
create policy "owner and write members delete" on public.project_files for delete to authenticated
    using (user_id = (select auth.uid()) or tolvane_private.is_project_member(user_id, project_id, true));
