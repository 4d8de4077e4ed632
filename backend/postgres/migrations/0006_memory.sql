-- Memory sync: each user's memory notes (one row per note of a project), the community notes
-- every signed-in user reads with the version number that tells devices to reinstall them, and
-- the consolidation lock (one row per user, changed only through its procedures).

create table if not exists public.cc_user_memories (
    user_id uuid not null default auth.uid(),
    project_id text not null,
    slug text not null,
    content text,
    mtime timestamptz not null default now(),
    deleted boolean not null default false,
    user_seq bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    deleted_at timestamptz,
    primary key (user_id, project_id, slug)
);
create index if not exists cc_user_memories_owner_seq on public.cc_user_memories (user_id, user_seq);
select tolvane_private.attach_stamps('cc_user_memories', 'user_id');
select tolvane_private.apply_row_rules('cc_user_memories', 'user_id', 'owner', 'owner');

create table if not exists public.cc_community_memories (
    slug text not null,
    type text,
    description text,
    body text,
    mtime timestamptz not null default now(),
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (slug)
);
select tolvane_private.attach_stamps('cc_community_memories');
select tolvane_private.apply_row_rules('cc_community_memories', null, 'signed_in', 'nobody');

create table if not exists public.cc_community_memory_version (
    id bigint not null default 0,
    version bigint not null default 0,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (id)
);
select tolvane_private.attach_stamps('cc_community_memory_version');
select tolvane_private.apply_row_rules('cc_community_memory_version', null, 'signed_in', 'nobody');

create table if not exists public.cc_memory_consolidation_lock (
    user_id uuid not null default auth.uid(),
    holder text,
    locked_until timestamptz,
    last_consolidated_at timestamptz,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (user_id)
);
select tolvane_private.attach_stamps('cc_memory_consolidation_lock');
select tolvane_private.apply_row_rules('cc_memory_consolidation_lock', 'user_id', 'owner', 'nobody');
