-- Users author care recipes of the four kinds. A draft is its author's alone; a published row
-- is read by every signed-in user and changed by no one, so publishing is one-way. The database
-- sets the author, the publication time, verification, counts and averages; the user never
-- chooses them.
do $$
declare
    t text;
begin
    foreach t in array array['orchard_soil_recipes', 'orchard_feeding_recipes', 'orchard_pruning_recipes', 'orchard_repot_recipes'] loop
        execute format(
            'alter table public.%I'
            '  add column if not exists author_id uuid,'
            '  add column if not exists is_anonymous boolean default false,'
            '  add column if not exists description text,'
            '  add column if not exists cover_emoji text,'
            '  add column if not exists applicable_species_ids jsonb,'
            '  add column if not exists applicable_cultivar_ids jsonb,'
            '  add column if not exists region_codes jsonb,'
            '  add column if not exists planting_mode text,'
            '  add column if not exists version bigint,'
            '  add column if not exists parent_id text,'
            '  add column if not exists is_published boolean default false,'
            '  add column if not exists is_verified boolean default false,'
            '  add column if not exists adoption_count bigint default 0,'
            '  add column if not exists rating_avg double precision,'
            '  add column if not exists rating_count bigint default 0,'
            '  add column if not exists completion_rate_avg double precision,'
            '  add column if not exists published_at timestamptz', t);
        -- Keyed with the author, as every table users write: another user's ids can neither
        -- collide with nor be confirmed by the caller's own.
        -- Rows the service wrote before recipes had authors belong to no user.
        execute format('update public.%I set author_id = %L where author_id is null', t, '00000000-0000-0000-0000-000000000000');
        execute format('alter table public.%I alter column author_id set default auth.uid(), alter column author_id set not null', t);
        if not exists (select 1 from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any (i.indkey)
                       where i.indrelid = format('public.%I', t)::regclass and i.indisprimary and a.attname = 'author_id') then
            execute format('alter table public.%I drop constraint if exists %I', t, t || '_pkey');
            execute format('alter table public.%I add primary key (author_id, id)', t);
        end if;
    end loop;
end;
$$;

alter table public.orchard_soil_recipes
    add column if not exists components jsonb,
    add column if not exists ph_min double precision,
    add column if not exists ph_max double precision,
    add column if not exists drainage_level bigint,
    add column if not exists organic_friendly boolean;

alter table public.orchard_feeding_recipes
    add column if not exists phases jsonb,
    add column if not exists foliar_spray boolean,
    add column if not exists organic_friendly boolean,
    add column if not exists total_cycle_days bigint;

alter table public.orchard_pruning_recipes
    add column if not exists seasons jsonb,
    add column if not exists target_stage text,
    add column if not exists max_intensity text;

alter table public.orchard_repot_recipes
    add column if not exists cycle_months bigint,
    add column if not exists from_pot_diameter_cm double precision,
    add column if not exists to_pot_diameter_cm double precision,
    add column if not exists default_soil_recipe_id text,
    add column if not exists triggers jsonb,
    add column if not exists procedure_steps jsonb;

-- What a user's write may not choose. Only unpublished rows are ever updated by users (the row
-- rules below), so a row published by this write is published now.
create or replace function tolvane_private.stamp_recipe_write()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    -- The service and the database's own maintenance write as given.
    if coalesce(auth.role(), '') not in ('authenticated', 'anon') then
        return new;
    end if;
    new.author_id := auth.uid();
    if tg_op = 'UPDATE' then
        new.is_verified := old.is_verified;
        new.adoption_count := old.adoption_count;
        new.rating_avg := old.rating_avg;
        new.rating_count := old.rating_count;
        new.completion_rate_avg := old.completion_rate_avg;
        new.published_at := old.published_at;
    else
        new.is_verified := false;
        new.adoption_count := 0;
        new.rating_avg := null;
        new.rating_count := 0;
        new.completion_rate_avg := null;
        new.published_at := null;
    end if;
    if new.is_published is true and new.published_at is null then
        new.published_at := now();
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_recipe_write() from public, anon, authenticated;

-- A user's write raises the table's dictionary version, so that every device's dictionary
-- pull fetches the table again. Users cannot write the versions themselves.
create or replace function tolvane_private.bump_dictionary_version()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if coalesce(auth.role(), '') in ('authenticated', 'anon') then
        insert into public.orchard_dictionary_versions as v (table_name, version) values (tg_table_name, 1)
        on conflict (table_name) do update set version = v.version + 1;
    end if;
    return null;
end;
$$;
revoke all on function tolvane_private.bump_dictionary_version() from public, anon, authenticated;

-- Ids are unique per author only, but two published recipes of one id would break every
-- device's copy of the table. Published rows are everyone's to read, so this tells nothing new.
create or replace function tolvane_private.recipe_published_by_another(p_table text, p_id text, p_author uuid)
returns boolean
language plpgsql
stable
security definer
set search_path = ''
as $$
declare
    found boolean;
begin
    execute format('select exists (select 1 from public.%I where id = $1 and author_id <> $2 and is_published is true)', p_table)
        into found using p_id, p_author;
    return found;
end;
$$;
revoke all on function tolvane_private.recipe_published_by_another(text, text, uuid) from public, anon;
grant execute on function tolvane_private.recipe_published_by_another(text, text, uuid) to authenticated;

do $$
declare
    t text;
begin
    foreach t in array array['orchard_soil_recipes', 'orchard_feeding_recipes', 'orchard_pruning_recipes', 'orchard_repot_recipes'] loop
        execute format('drop trigger if exists bump_dictionary_version on public.%I', t);
        execute format('create trigger bump_dictionary_version after insert or update on public.%I '
                       'for each row execute function tolvane_private.bump_dictionary_version()', t);
        execute format('drop trigger if exists stamp_recipe_write on public.%I', t);
        execute format('create trigger stamp_recipe_write before insert or update on public.%I '
                       'for each row execute function tolvane_private.stamp_recipe_write()', t);
        perform tolvane_private.apply_row_rules(t, null, 'custom', 'custom');
        execute format('create policy "published or own rows read" on public.%I for select to authenticated '
                       'using (is_published is true or author_id = (select auth.uid()))', t);
        execute format('create policy "authors insert" on public.%I for insert to authenticated '
                       'with check (author_id = (select auth.uid()) and (is_published is not true '
                       '  or not tolvane_private.recipe_published_by_another(%L, id, author_id)))', t, t);
        execute format('create policy "authors update their drafts" on public.%I for update to authenticated '
                       'using (author_id = (select auth.uid()) and is_published is not true) '
                       'with check (author_id = (select auth.uid()) and (is_published is not true '
                       '  or not tolvane_private.recipe_published_by_another(%L, id, author_id)))', t, t);
        execute format('create policy "authors delete their drafts" on public.%I for delete to authenticated '
                       'using (author_id = (select auth.uid()) and is_published is not true)', t);
    end loop;
end;
$$;
