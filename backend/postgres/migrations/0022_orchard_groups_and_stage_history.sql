-- Plant groups keep their place in the user's list; which trees a group holds and the stages
-- each tree has reached live on the backend only, under the user who wrote them (keyed with
-- that user, as every table users write).

alter table public.orchard_plant_groups
    add column if not exists sort_order bigint;

-- A tree is in a group at most once (adding it again is an upsert on the pair). A member row
-- names one of the caller's own groups, so nobody puts a tree into another user's group.
create table if not exists public.orchard_plant_group_members (
    id text not null default gen_random_uuid()::text,
    user_id uuid not null default auth.uid(),
    group_id text not null,
    tree_id text not null,
    added_at timestamptz default now(),
    primary key (user_id, id));
create unique index if not exists orchard_plant_group_members_group_id_tree_id_key
    on public.orchard_plant_group_members (group_id, tree_id);

select tolvane_private.apply_row_rules('orchard_plant_group_members', 'user_id', 'owner', 'custom');
create policy "owner inserts into own groups" on public.orchard_plant_group_members for insert to authenticated
    with check (user_id = (select auth.uid())
                and exists (select 1 from public.orchard_plant_groups g
                            where g.id = orchard_plant_group_members.group_id and g.user_id = (select auth.uid())));
create policy "owner updates in own groups" on public.orchard_plant_group_members for update to authenticated
    using (user_id = (select auth.uid())
           and exists (select 1 from public.orchard_plant_groups g
                       where g.id = orchard_plant_group_members.group_id and g.user_id = (select auth.uid())))
    with check (user_id = (select auth.uid())
                and exists (select 1 from public.orchard_plant_groups g
                            where g.id = orchard_plant_group_members.group_id and g.user_id = (select auth.uid())));
create policy "owner deletes from own groups" on public.orchard_plant_group_members for delete to authenticated
    using (user_id = (select auth.uid())
           and exists (select 1 from public.orchard_plant_groups g
                       where g.id = orchard_plant_group_members.group_id and g.user_id = (select auth.uid())));

-- One row per stage a tree reached, with when and how it was recorded (auto, manual, import).
create table if not exists public.orchard_tree_stage_transitions (
    id text not null default gen_random_uuid()::text,
    user_id uuid not null default auth.uid(),
    tree_id text not null,
    stage text not null,
    transitioned_at timestamptz not null default now(),
    source text,
    created_at timestamptz not null default now(),
    primary key (user_id, id));
select tolvane_private.apply_row_rules('orchard_tree_stage_transitions', 'user_id', 'owner', 'owner');
