-- Sub-agents' memory files: one row per file of an agent's folder in one scope ("user",
-- "project" or "local"), user-scoped files under the project "__global__". The row is the file's
-- identity; a deletion is a write with "deleted" set, so every change moves the user's user_seq.

create table if not exists public.cc_agent_memory_files (
    user_id uuid not null default auth.uid(),
    project_id text not null,
    scope text not null,
    agent_type text not null,
    file_name text not null,
    content text,
    mtime timestamptz not null default now(),
    deleted boolean not null default false,
    user_seq bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    deleted_at timestamptz,
    primary key (user_id, project_id, scope, agent_type, file_name)
);
create index if not exists cc_agent_memory_files_owner_seq on public.cc_agent_memory_files (user_id, user_seq);
select tolvane_private.attach_stamps('cc_agent_memory_files', 'user_id');
select tolvane_private.apply_row_rules('cc_agent_memory_files', 'user_id', 'owner', 'owner');
