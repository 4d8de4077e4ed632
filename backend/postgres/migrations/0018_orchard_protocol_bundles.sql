-- Users author protocol bundles: growing plans that combine at most one recipe of each kind. A
-- draft is its author's alone; a published bundle is read by every signed-in user and changed by
-- no one, so publishing is one-way. The database sets the author, the publication time,
-- verification, counts and averages. adopt_protocol_bundle lets a user's tree follow a bundle.
alter table public.orchard_protocol_bundles
    add column if not exists author_id uuid,
    add column if not exists is_anonymous boolean default false,
    add column if not exists version bigint,
    add column if not exists parent_id text,
    add column if not exists description text,
    add column if not exists cover_emoji text,
    add column if not exists applicable_species_ids jsonb,
    add column if not exists applicable_cultivar_ids jsonb,
    add column if not exists region_codes jsonb,
    add column if not exists planting_mode text,
    add column if not exists soil_recipe_id text,
    add column if not exists feeding_recipe_id text,
    add column if not exists pruning_recipe_id text,
    add column if not exists repot_recipe_id text,
    add column if not exists is_published boolean default false,
    add column if not exists is_verified boolean default false,
    add column if not exists published_at timestamptz,
    add column if not exists ai_source_model_id text,
    add column if not exists adoption_count bigint default 0,
    add column if not exists favorite_count bigint default 0,
    add column if not exists rating_count bigint default 0,
    add column if not exists rating_avg double precision;

-- Keyed with the author, as every table users write: another user's ids can neither collide with
-- nor be confirmed by the caller's own. Rows the service wrote before bundles had authors belong
-- to no user.
update public.orchard_protocol_bundles set author_id = '00000000-0000-0000-0000-000000000000' where author_id is null;
alter table public.orchard_protocol_bundles alter column author_id set default auth.uid(), alter column author_id set not null;
do $$
begin
    if not exists (select 1 from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any (i.indkey)
                   where i.indrelid = 'public.orchard_protocol_bundles'::regclass and i.indisprimary and a.attname = 'author_id') then
        alter table public.orchard_protocol_bundles drop constraint if exists orchard_protocol_bundles_pkey;
        alter table public.orchard_protocol_bundles add primary key (author_id, id);
    end if;
end;
$$;

-- What an adoption records, and the columns of the selections an adoption makes.
alter table public.orchard_tree_protocol_bundle_adoptions
    add column if not exists bundle_version bigint,
    add column if not exists adopted_at timestamptz,
    add column if not exists detached_at timestamptz;
alter table public.orchard_tree_recipe_selections
    add column if not exists recipe_kind text,
    add column if not exists selected_at timestamptz;

-- What a user's write may not choose. Only unpublished rows are ever updated by users (the row
-- rules below), so a row published by this write is published now. The service and the
-- database's own procedures (running as their owner) write as given: adoptions count there.
create or replace function tolvane_private.stamp_bundle_write()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if current_user not in ('authenticated', 'anon') then
        return new;
    end if;
    new.author_id := auth.uid();
    if tg_op = 'UPDATE' then
        new.is_verified := old.is_verified;
        new.adoption_count := old.adoption_count;
        new.favorite_count := old.favorite_count;
        new.rating_count := old.rating_count;
        new.rating_avg := old.rating_avg;
        new.published_at := old.published_at;
    else
        new.is_verified := false;
        new.adoption_count := 0;
        new.favorite_count := 0;
        new.rating_count := 0;
        new.rating_avg := null;
        new.published_at := null;
    end if;
    if new.is_published is true and new.published_at is null then
        new.published_at := now();
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_bundle_write() from public, anon, authenticated;

drop trigger if exists bump_dictionary_version on public.orchard_protocol_bundles;
create trigger bump_dictionary_version after insert or update on public.orchard_protocol_bundles
    for each row execute function tolvane_private.bump_dictionary_version();
drop trigger if exists stamp_bundle_write on public.orchard_protocol_bundles;
create trigger stamp_bundle_write before insert or update on public.orchard_protocol_bundles
    for each row execute function tolvane_private.stamp_bundle_write();
select tolvane_private.apply_row_rules('orchard_protocol_bundles', null, 'custom', 'custom');
create policy "published or own rows read" on public.orchard_protocol_bundles for select to authenticated
    using (is_published is true or author_id = (select auth.uid()));
create policy "authors insert" on public.orchard_protocol_bundles for insert to authenticated
    with check (author_id = (select auth.uid()) and (is_published is not true
        or not tolvane_private.recipe_published_by_another('orchard_protocol_bundles', id, author_id)));
create policy "authors update their drafts" on public.orchard_protocol_bundles for update to authenticated
    using (author_id = (select auth.uid()) and is_published is not true)
    with check (author_id = (select auth.uid()) and (is_published is not true
        or not tolvane_private.recipe_published_by_another('orchard_protocol_bundles', id, author_id)));
create policy "authors delete their drafts" on public.orchard_protocol_bundles for delete to authenticated
    using (author_id = (select auth.uid()) and is_published is not true);

-- The caller's tree follows the bundle: each of its recipes is selected for the tree (a private
-- draft copy when another user wrote it), an earlier adoption of the tree ends, and the bundle
-- counts one more adoption. Only the caller's own live trees, and only bundles it may read (its
-- own first, else the published one of that id). Answers the new adoption's id.
create or replace function public.adopt_protocol_bundle(p_bundle_id text, p_tree_id text)
returns text
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
    bundle public.orchard_protocol_bundles;
    recipe_kind_value text;
    source_id text;
    chosen_id text;
    source jsonb;
    recipes text;
    adoption_id text;
    stamp timestamptz := now();
begin
    if caller is null then
        raise exception 'permission denied for function adopt_protocol_bundle' using errcode = '42501';
    end if;
    if not exists (select 1 from public.orchard_trees t where t.user_id = caller and t.id = p_tree_id and t.deleted_at is null) then
        raise exception 'tree not found' using errcode = 'P0002';
    end if;
    select * into bundle from public.orchard_protocol_bundles b
    where b.id = p_bundle_id and (b.author_id = caller or b.is_published is true)
    order by (b.author_id = caller) desc
    limit 1;
    if not found then
        raise exception 'bundle not found' using errcode = 'P0002';
    end if;
    foreach recipe_kind_value in array array['soil', 'feeding', 'pruning', 'repot'] loop
        source_id := to_jsonb(bundle) ->> (recipe_kind_value || '_recipe_id');
        continue when source_id is null;
        recipes := format('orchard_%s_recipes', recipe_kind_value);
        -- A recipe deleted since leaves its kind without a recipe to follow.
        execute format('select to_jsonb(r) from public.%I r where r.author_id = $1 and r.id = $2', recipes)
            into source using bundle.author_id, source_id;
        continue when source is null;
        if bundle.author_id = caller then
            chosen_id := source_id;
        else
            chosen_id := gen_random_uuid()::text;
            source := source || jsonb_build_object(
                'id', chosen_id, 'author_id', caller, 'parent_id', source_id, 'version', 1, 'is_published', false,
                'published_at', null, 'is_verified', false, 'adoption_count', 0, 'rating_avg', null, 'rating_count', 0,
                'completion_rate_avg', null, 'created_at', stamp, 'updated_at', stamp);
            execute format('insert into public.%I select * from jsonb_populate_record(null::public.%I, $1)', recipes, recipes)
                using source;
        end if;
        update public.orchard_tree_recipe_selections s
        set recipe_id = chosen_id, selected_at = stamp, deleted_at = null
        where s.user_id = caller and s.tree_id = p_tree_id and s.recipe_kind = recipe_kind_value;
        if not found then
            insert into public.orchard_tree_recipe_selections (user_id, tree_id, recipe_kind, recipe_id, selected_at)
            values (caller, p_tree_id, recipe_kind_value, chosen_id, stamp);
        end if;
    end loop;
    update public.orchard_tree_protocol_bundle_adoptions a
    set detached_at = stamp
    where a.user_id = caller and a.tree_id = p_tree_id and a.detached_at is null;
    insert into public.orchard_tree_protocol_bundle_adoptions (user_id, tree_id, bundle_id, bundle_version, adopted_at)
    values (caller, p_tree_id, bundle.id, coalesce(bundle.version, 1), stamp)
    returning id into adoption_id;
    update public.orchard_protocol_bundles b
    set adoption_count = coalesce(b.adoption_count, 0) + 1
    where b.author_id = bundle.author_id and b.id = bundle.id;
    return adoption_id;
end;
$$;
revoke all on function public.adopt_protocol_bundle(text, text) from public, anon;
grant execute on function public.adopt_protocol_bundle(text, text) to authenticated, service_role;
