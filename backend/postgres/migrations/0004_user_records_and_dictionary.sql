-- The user tables the application syncs generically (orchard records, schedules, episodes,
-- cooking recipes, sticker favourites) and the read-only orchard dictionary with its version
-- table.

-- A user table is keyed by its owner and a text id (ids are chosen by each user's devices, so
-- two users may both have an "x"). Every one has a label, notes, a state and free data, then
-- its own columns, then the sync columns.
do $$
declare
    t record;
begin
    for t in select * from (values
        ('fc_chat_sticker_favorites', 'sticker_id text, url text, object_path text, signed_url text, mime_type text, '
                                      'content_hash text, width bigint, height bigint, size_bytes bigint, sort_at timestamptz'),
        ('orchard_pest_reports', 'tree_id text, pest_id text'),
        ('orchard_care_schedule_completions', 'tree_id text, schedule_id text, completed_at timestamptz'),
        ('orchard_manual_care_tasks', 'tree_id text, due_at timestamptz'),
        ('orchard_tree_recipe_selections', 'tree_id text, recipe_id text'),
        ('orchard_tree_protocol_bundle_adoptions', 'tree_id text, bundle_id text'),
        ('orchard_plant_groups', ''),
        ('orchard_user_species_submissions', 'species_id text'),
        ('orchard_user_cultivar_submissions', 'cultivar_id text'),
        ('orchard_recipe_ratings', 'recipe_id text, rating double precision'),
        ('orchard_recipe_favorites', 'recipe_id text'),
        ('orchard_pest_treatment_ratings', 'treatment_id text, rating double precision'),
        ('orchard_protocol_bundle_ratings', 'bundle_id text, rating double precision'),
        ('orchard_protocol_bundle_favorites', 'bundle_id text'),
        ('cooking_recipes', ''),
        ('g_user_episodes', 'occurred_at timestamptz, attrs jsonb'),
        ('g_user_schedules', 'due_at timestamptz'),
        ('g_user_schedule_completions', 'schedule_id text, completed_at timestamptz'),
        ('orchard_trees', 'species_id text, cultivar_id text'),
        ('orchard_care_logs', 'tree_id text, performed_at timestamptz'),
        ('g_photos', 'tree_id text, url text, captured_at timestamptz')
    ) as v(name, extra) loop
        execute format(
            'create table if not exists public.%I ('
            '  id text not null default gen_random_uuid()::text,'
            '  user_id uuid not null default auth.uid(),'
            '  name text, title text, notes text, status text, kind text, data jsonb,%s'
            '  user_seq bigint,'
            '  created_at timestamptz not null default now(),'
            '  updated_at timestamptz not null default now(),'
            '  deleted_at timestamptz,'
            '  primary key (user_id, id))',
            t.name, case when t.extra = '' then '' else ' ' || t.extra || ',' end);
        execute format('create index if not exists %I on public.%I (user_id, user_seq)', t.name || '_owner_seq', t.name);
        perform tolvane_private.attach_stamps(t.name, 'user_id');
        perform tolvane_private.apply_row_rules(t.name, 'user_id', 'owner', 'owner');
    end loop;
end;
$$;

-- The dictionary is the same for every user: anyone signed in reads it, only the service key
-- writes it. Each table is keyed by its first column.
do $$
declare
    t record;
    others text;
begin
    for t in select * from (values
        ('orchard_species', 'id'), ('orchard_cultivars', 'id'), ('orchard_pests', 'id'),
        ('orchard_species_pests', 'id'), ('orchard_soil_recipes', 'id'), ('orchard_feeding_recipes', 'id'),
        ('orchard_pruning_recipes', 'id'), ('orchard_repot_recipes', 'id'), ('orchard_pest_treatments', 'id'),
        ('orchard_pest_seasonal_alerts', 'id'), ('orchard_protocol_bundles', 'id'),
        ('orchard_species_profiles_aggregate', 'species_id'), ('orchard_cultivar_profiles_aggregate', 'cultivar_id')
    ) as v(name, key) loop
        select string_agg(format('%I text', c), ', ' order by n) into others
        from unnest(array['id', 'name', 'title', 'species_id', 'cultivar_id', 'pest_id']) with ordinality as u(c, n)
        where c <> t.key;
        execute format(
            'create table if not exists public.%I ('
            '  %I text not null default gen_random_uuid()::text, %s, data jsonb,'
            '  created_at timestamptz not null default now(),'
            '  updated_at timestamptz not null default now(),'
            '  primary key (%I))',
            t.name, t.key, others, t.key);
        perform tolvane_private.attach_stamps(t.name);
        perform tolvane_private.apply_row_rules(t.name, null, 'signed_in', 'nobody');
    end loop;
end;
$$;

create table if not exists public.orchard_dictionary_versions (
    table_name text not null,
    version bigint not null default 0,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (table_name)
);
select tolvane_private.attach_stamps('orchard_dictionary_versions');
select tolvane_private.apply_row_rules('orchard_dictionary_versions', null, 'signed_in', 'nobody');
