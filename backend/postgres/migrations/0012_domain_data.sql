-- The shared domain data: schedules and their completions with the columns the domains write,
-- photos with their owner and stored object, and the user's inventory. The placeholder
-- columns of the first schema (due_at, schedule_id, url) held nothing and go.

alter table public.g_user_schedules drop column if exists due_at;
alter table public.g_user_schedules
    add column if not exists persona text,
    add column if not exists due_date timestamptz,
    add column if not exists repeat_every_days bigint,
    add column if not exists associated_id text,
    add column if not exists archived_at timestamptz;

alter table public.g_user_schedule_completions drop column if exists schedule_id;
alter table public.g_user_schedule_completions
    add column if not exists persona text,
    add column if not exists associated_id text,
    add column if not exists source_id text,
    add column if not exists occurrence_key text;
-- One completion per occurrence; a task of the domain as a whole has no associated id, and
-- its occurrences must collide all the same.
create unique index if not exists g_user_schedule_completions_occurrence_key
    on public.g_user_schedule_completions (user_id, persona, associated_id, source_id, occurrence_key) nulls not distinct;

alter table public.g_photos drop column if exists url;
alter table public.g_photos
    add column if not exists owner_type text,
    add column if not exists owner_id text,
    add column if not exists storage_path text,
    add column if not exists storage_url text,
    add column if not exists thumbnail_url text,
    add column if not exists content_hash text;

create table if not exists public.g_user_inventory (
    id text not null default gen_random_uuid()::text,
    user_id uuid not null default auth.uid(),
    name text, title text, notes text, status text, kind text, data jsonb,
    attrs jsonb,
    user_seq bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    deleted_at timestamptz,
    primary key (user_id, id));
create index if not exists g_user_inventory_owner_seq on public.g_user_inventory (user_id, user_seq);
do $$
begin
    perform tolvane_private.attach_stamps('g_user_inventory', 'user_id');
    perform tolvane_private.apply_row_rules('g_user_inventory', 'user_id', 'owner', 'owner');
end;
$$;
