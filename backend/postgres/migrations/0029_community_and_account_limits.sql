-- What users share with each other stays within reason: care profile values keep to their
-- ranges, an AI seed is taken only for a species or cultivar of the dictionary, a user rates a
-- recipe once (a later rating replaces it) and a bundle counts the trees that adopted it, not the
-- calls. A profile row comes with the sign-up and goes with the account, so that the user-name
-- rule cannot be skipped by removing and remaking it. A consolidation lock lives at most a day.

-- ---- care profile values ---------------------------------------------------------------------

-- The ranges the profile editor and the generator's prompt keep within: hours of direct
-- sunlight in a day, stars (the editor's slider starts at half a star), a tip of one sentence
-- (the editor takes 100 characters) and up to four ages in years at which the growth stages
-- begin. NaN and infinities are outside every range.
create or replace function tolvane_private.profile_values_fit(p_sunlight_hours_min double precision,
    p_sunlight_hours_max double precision, p_light_stars double precision, p_watering_stars double precision, p_care_tips text,
    p_stage_thresholds jsonb)
returns boolean
language sql
immutable
set search_path = ''
as $$
    select coalesce(p_sunlight_hours_min between 0 and 24, true) and coalesce(p_sunlight_hours_max between 0 and 24, true)
       and coalesce(p_light_stars between 0.5 and 5, true) and coalesce(p_watering_stars between 0.5 and 5, true)
       and coalesce(char_length(p_care_tips) <= 200, true)
       and (p_stage_thresholds is null
            or (jsonb_typeof(p_stage_thresholds) = 'array' and jsonb_array_length(p_stage_thresholds) <= 4
                and not exists (select 1 from jsonb_array_elements(p_stage_thresholds) e
                                where case when jsonb_typeof(e) = 'number' then (e #>> '{}')::double precision not between 0 and 1000
                                           else true end)));
$$;

-- Values stored before the rule are cleared (an over-long tip is cut), then the rule holds for
-- submissions and aggregates alike, so that a seed out of range is refused as well.
do $$
declare
    t text;
begin
    foreach t in array array['orchard_user_species_submissions', 'orchard_user_cultivar_submissions',
                             'orchard_species_profiles_aggregate', 'orchard_cultivar_profiles_aggregate'] loop
        execute format(
            'update public.%I set'
            '  sunlight_hours_min = case when sunlight_hours_min between 0 and 24 then sunlight_hours_min end,'
            '  sunlight_hours_max = case when sunlight_hours_max between 0 and 24 then sunlight_hours_max end,'
            '  light_intensity_stars = case when light_intensity_stars between 0.5 and 5 then light_intensity_stars end,'
            '  watering_stars = case when watering_stars between 0.5 and 5 then watering_stars end,'
            '  care_tips = left(care_tips, 200),'
            '  stage_thresholds = case when tolvane_private.profile_values_fit(null, null, null, null, null, stage_thresholds)'
            '                          then stage_thresholds end'
            ' where not tolvane_private.profile_values_fit(sunlight_hours_min, sunlight_hours_max, light_intensity_stars,'
            '                                              watering_stars, care_tips, stage_thresholds)', t);
        execute format('alter table public.%I drop constraint if exists %I', t, t || '_profile_values');
        execute format('alter table public.%I add constraint %I check (tolvane_private.profile_values_fit(sunlight_hours_min,'
                       ' sunlight_hours_max, light_intensity_stars, watering_stars, care_tips, stage_thresholds))',
                       t, t || '_profile_values');
    end loop;
end;
$$;

-- Whether the dictionary has the species or cultivar: aggregates are kept only for those.
create or replace function tolvane_private.profile_target_known(p_kind text, p_target text)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select case when p_kind = 'species' then exists (select 1 from public.orchard_species s where s.id = p_target)
                else exists (select 1 from public.orchard_cultivars c where c.id = p_target) end;
$$;
revoke all on function tolvane_private.profile_target_known(text, text) from public, anon, authenticated;

-- One device of all that find a target's profile empty asks a model: the slot is granted for a
-- target of the dictionary while it has no values or contributions, and is not held by another
-- device within the last ten minutes (a holder that never seeds nor fails frees it by then).
create or replace function public.request_ai_species_generation(p_species_id text, p_cultivar_id text, p_model text, p_prompt_hash text)
returns boolean
language plpgsql
security definer
set search_path = ''
as $$
declare
    kind text;
    target_id text;
    has_values boolean;
    granted int;
begin
    if auth.uid() is null then
        raise exception 'permission denied for function request_ai_species_generation' using errcode = '42501';
    end if;
    if (coalesce(p_species_id, '') = '') = (coalesce(p_cultivar_id, '') = '') then
        raise exception 'name either a species or a cultivar' using errcode = '22023';
    end if;
    if coalesce(p_prompt_hash, '') !~ '^[0-9a-f]{64}$' then
        raise exception 'p_prompt_hash must be 64 lower-case hexadecimal digits' using errcode = '22023';
    end if;
    kind := case when coalesce(p_species_id, '') <> '' then 'species' else 'cultivar' end;
    target_id := coalesce(nullif(p_species_id, ''), p_cultivar_id);
    if not tolvane_private.profile_target_known(kind, target_id) then
        raise exception 'the dictionary has no %:%', kind, target_id using errcode = 'P0002';
    end if;
    execute format('select exists (select 1 from public.%I where %I = $1 and (coalesce(sample_count, 0) > 0'
                   ' or sunlight_hours_min is not null or sunlight_hours_max is not null or light_intensity_stars is not null'
                   ' or watering_stars is not null or care_tips is not null or stage_thresholds is not null))',
                   format('orchard_%s_profiles_aggregate', kind), kind || '_id')
        into has_values using target_id;
    if has_values then
        return false;
    end if;
    insert into public.orchard_ai_generation_slots as s (target, holder_id, model, prompt_hash, status, granted_at)
    values (kind || ':' || target_id, auth.uid(), p_model, p_prompt_hash, 'running', now())
    on conflict (target) do update
        set holder_id = excluded.holder_id, model = excluded.model, prompt_hash = excluded.prompt_hash,
            status = excluded.status, granted_at = excluded.granted_at
        where s.granted_at is null or s.granted_at < now() - interval '10 minutes';
    get diagnostics granted = row_count;
    return granted > 0;
end;
$$;

-- A seed is taken only for a target of the dictionary, from the device holding the target's
-- slot, with the prompt it reserved the slot for, once. Community values stay; the seed only
-- fills what nobody contributed. Values out of range break the aggregate's rule.
create or replace function tolvane_private.seed_profile_aggregate(p_kind text, p_target text, p_sunlight_hours_min double precision,
    p_sunlight_hours_max double precision, p_light_stars double precision, p_watering_stars double precision, p_care_tips text,
    p_stage_thresholds jsonb, p_model text, p_prompt_hash text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    slot public.orchard_ai_generation_slots;
begin
    if auth.uid() is null then
        raise exception 'permission denied for function seed_ai_%_aggregate', p_kind using errcode = '42501';
    end if;
    if coalesce(p_target, '') = '' then
        raise exception 'p_%_id is required', p_kind using errcode = '22023';
    end if;
    if not tolvane_private.profile_target_known(p_kind, p_target) then
        raise exception 'the dictionary has no %:%', p_kind, p_target using errcode = 'P0002';
    end if;
    if p_stage_thresholds is not null and jsonb_typeof(p_stage_thresholds) <> 'array' then
        raise exception 'p_stage_thresholds must be a list of numbers' using errcode = '22023';
    end if;
    if exists (select 1 from jsonb_array_elements(coalesce(p_stage_thresholds, '[]')) e where jsonb_typeof(e) <> 'number') then
        raise exception 'p_stage_thresholds must be a list of numbers' using errcode = '22023';
    end if;
    slot := tolvane_private.held_generation_slot(p_kind || ':' || p_target);
    if slot.target is null or slot.prompt_hash is distinct from p_prompt_hash then
        raise exception 'no generation slot is held for this target' using errcode = '42501';
    end if;
    execute format(
        'insert into public.%1$I as a (%2$I, sunlight_hours_min, sunlight_hours_max, light_intensity_stars, watering_stars, care_tips,'
        '  stage_thresholds, sample_count, source, ai_generated_at, ai_model) values ($1, $2, $3, $4, $5, $6, $7, 0, ''ai'', now(), $8)'
        ' on conflict (%2$I) do update set'
        '  sunlight_hours_min = case when coalesce(a.sample_count, 0) > 0 then coalesce(a.sunlight_hours_min, excluded.sunlight_hours_min) else excluded.sunlight_hours_min end,'
        '  sunlight_hours_max = case when coalesce(a.sample_count, 0) > 0 then coalesce(a.sunlight_hours_max, excluded.sunlight_hours_max) else excluded.sunlight_hours_max end,'
        '  light_intensity_stars = case when coalesce(a.sample_count, 0) > 0 then coalesce(a.light_intensity_stars, excluded.light_intensity_stars) else excluded.light_intensity_stars end,'
        '  watering_stars = case when coalesce(a.sample_count, 0) > 0 then coalesce(a.watering_stars, excluded.watering_stars) else excluded.watering_stars end,'
        '  care_tips = case when coalesce(a.sample_count, 0) > 0 then coalesce(a.care_tips, excluded.care_tips) else excluded.care_tips end,'
        '  stage_thresholds = case when coalesce(a.sample_count, 0) > 0 then coalesce(a.stage_thresholds, excluded.stage_thresholds) else excluded.stage_thresholds end,'
        '  source = case when coalesce(a.sample_count, 0) > 0 then ''mixed'' else ''ai'' end,'
        '  sample_count = coalesce(a.sample_count, 0), ai_generated_at = excluded.ai_generated_at, ai_model = excluded.ai_model',
        format('orchard_%s_profiles_aggregate', p_kind), p_kind || '_id')
        using p_target, p_sunlight_hours_min, p_sunlight_hours_max, p_light_stars, p_watering_stars, p_care_tips, p_stage_thresholds, p_model;
    update public.orchard_ai_generation_slots set status = 'done' where target = slot.target;
    perform tolvane_private.bump_dictionary_table(format('orchard_%s_profiles_aggregate', p_kind));
end;
$$;
revoke all on function tolvane_private.seed_profile_aggregate(text, text, double precision, double precision, double precision,
    double precision, text, jsonb, text, text) from public, anon, authenticated;

-- ---- recipe ratings ----------------------------------------------------------------------------

-- One rating per user and recipe: of the ratings kept per tree before, the newest stays.
delete from public.orchard_recipe_ratings r
using public.orchard_recipe_ratings newer
where r.user_id = newer.user_id and r.recipe_kind = newer.recipe_kind and r.recipe_id = newer.recipe_id
  and (r.updated_at, r.id) < (newer.updated_at, newer.id);
create unique index if not exists orchard_recipe_ratings_user_id_recipe_kind_recipe_id_key
    on public.orchard_recipe_ratings (user_id, recipe_kind, recipe_id);

-- The caller rates a recipe it can read, for one of its own trees (or none), once its selection
-- of the recipe has been in use for 3 days. A later rating of the same recipe, for any tree,
-- replaces the caller's one; the recipe's average and count are over its raters.
create or replace function public.rate_recipe(p_kind text, p_recipe_id text, p_tree_id text, p_rating integer, p_review text)
returns text
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
    recipe_table text;
    readable boolean;
    since timestamptz;
    days bigint;
    rating_id text;
    tree text := nullif(p_tree_id, '');
begin
    if caller is null then
        raise exception 'permission denied for function rate_recipe' using errcode = '42501';
    end if;
    if p_kind is null or p_kind not in ('soil', 'feeding', 'pruning', 'repot') then
        raise exception '未知的配方类型：%', coalesce(p_kind, '') using errcode = '22023';
    end if;
    if p_rating is null or p_rating < 1 or p_rating > 5 then
        raise exception '评分必须是 1 到 5 的整数' using errcode = '22023';
    end if;
    recipe_table := format('orchard_%s_recipes', p_kind);
    execute format('select exists (select 1 from public.%I where id = $1 and (is_published is true or author_id = $2))', recipe_table)
        into readable using p_recipe_id, caller;
    if not readable then
        raise exception '找不到这份配方' using errcode = 'P0002';
    end if;
    if tree is not null and not exists (select 1 from public.orchard_trees t where t.user_id = caller and t.id = tree) then
        raise exception '只能为自己的植物评分' using errcode = '42501';
    end if;

    -- The waiting period counts from the selection: the tree's, or without a tree the
    -- longest-running one.
    select min(s.selected_at) into since from public.orchard_tree_recipe_selections s
    where s.user_id = caller and s.recipe_kind = p_kind and s.recipe_id = p_recipe_id and s.deleted_at is null
      and (tree is null or s.tree_id = tree);
    if since is null then
        raise exception '请先为植物选用这份配方，使用满 3 天后再评分';
    end if;
    days := floor(extract(epoch from (now() - since)) / 86400);
    if days < 3 then
        raise exception '选用满 3 天后才能评分，还需 % 天', 3 - greatest(days, 0);
    end if;

    insert into public.orchard_recipe_ratings as r (user_id, recipe_kind, recipe_id, tree_id, rating, review_text, used_duration_days)
    values (caller, p_kind, p_recipe_id, tree, p_rating, p_review, days)
    on conflict (user_id, recipe_kind, recipe_id) do update
        set tree_id = excluded.tree_id, rating = excluded.rating, review_text = excluded.review_text,
            used_duration_days = excluded.used_duration_days, deleted_at = null
    returning id into rating_id;

    execute format('update public.%I r set rating_count = a.n, rating_avg = a.average '
                   'from (select count(*) as n, avg(rating) as average from public.orchard_recipe_ratings '
                   '      where recipe_kind = $1 and recipe_id = $2 and deleted_at is null) a '
                   'where r.id = $2 and (r.is_published is true or r.author_id = $3)', recipe_table)
        using p_kind, p_recipe_id, caller;
    return rating_id;
end;
$$;
revoke all on function public.rate_recipe(text, text, text, integer, text) from public, anon;
grant execute on function public.rate_recipe(text, text, text, integer, text) to authenticated;

-- The counts the per-tree ratings inflated.
do $$
declare
    k text;
begin
    foreach k in array array['soil', 'feeding', 'pruning', 'repot'] loop
        execute format('update public.%I r set rating_count = a.n, rating_avg = a.average '
                       'from (select recipe_id, count(*) as n, avg(rating) as average from public.orchard_recipe_ratings '
                       '      where recipe_kind = $1 and deleted_at is null group by recipe_id) a '
                       'where r.id = a.recipe_id and (r.rating_count is distinct from a.n or r.rating_avg is distinct from a.average)',
                       format('orchard_%s_recipes', k))
            using k;
    end loop;
end;
$$;

-- ---- protocol bundle adoptions -----------------------------------------------------------------

-- How many trees have followed the bundle: adopting it again for a tree, or a row a user wrote
-- into the table for a tree that is not theirs, adds none.
create or replace function tolvane_private.bundle_adopting_trees(p_bundle_id text)
returns bigint
language sql
stable
security definer
set search_path = ''
as $$
    select count(*) from (
        select distinct a.user_id, a.tree_id from public.orchard_tree_protocol_bundle_adoptions a
        join public.orchard_trees t on t.user_id = a.user_id and t.id = a.tree_id
        where a.bundle_id = p_bundle_id and a.deleted_at is null) trees;
$$;
revoke all on function tolvane_private.bundle_adopting_trees(text) from public, anon, authenticated;

-- The caller's tree follows the bundle: each of its recipes is selected for the tree (a private
-- draft copy when another user wrote it), an earlier adoption of the tree ends, and the bundle
-- counts the trees that adopted it. Only the caller's own live trees, and only bundles it may
-- read (its own first, else the published one of that id). Answers the new adoption's id.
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
    set adoption_count = tolvane_private.bundle_adopting_trees(bundle.id)
    where b.author_id = bundle.author_id and b.id = bundle.id;
    return adoption_id;
end;
$$;
revoke all on function public.adopt_protocol_bundle(text, text) from public, anon;
grant execute on function public.adopt_protocol_bundle(text, text) to authenticated, service_role;

-- The counts that repeated adoptions inflated.
update public.orchard_protocol_bundles b
set adoption_count = tolvane_private.bundle_adopting_trees(b.id)
where b.adoption_count is distinct from tolvane_private.bundle_adopting_trees(b.id);

-- ---- profiles ----------------------------------------------------------------------------------

-- The sign-up makes the profile (as the database's owner) and the account deletion removes it
-- (with the service role); users only update theirs. An upsert of an existing profile (the
-- settings save) goes on as an update.
drop policy if exists "owner deletes" on public.profiles;
revoke delete on public.profiles from anon, authenticated;

create or replace function tolvane_private.profile_made_by_sign_up()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if current_user in ('authenticated', 'anon') and not exists (select 1 from public.profiles p where p.id = new.id) then
        raise exception 'new row violates row-level security policy for table "profiles"' using errcode = '42501';
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.profile_made_by_sign_up() from public, anon, authenticated;
drop trigger if exists profile_made_by_sign_up on public.profiles;
create trigger profile_made_by_sign_up before insert on public.profiles
    for each row execute function tolvane_private.profile_made_by_sign_up();

-- ---- memory consolidation lock -------------------------------------------------------------------

-- Acquires when nobody else holds a live lock and at least p_min_hours passed since the last
-- consolidation; the last time moves to now and the time before is answered as "prior". The
-- lock lives p_ttl_min minutes, kept within a day; a lifetime that is not a positive number is
-- refused.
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
    ttl_min double precision;
begin
    if caller is null then
        raise exception 'permission denied for function acquire_consolidation_lock' using errcode = '42501';
    end if;
    if device = '' then
        raise exception 'p_device is required' using errcode = '22023';
    end if;
    -- NaN sorts above every number, so it fails the second test.
    if p_ttl_min is null or not (p_ttl_min > 0 and p_ttl_min < 'Infinity'::double precision) then
        raise exception 'p_ttl_min must be positive' using errcode = '22023';
    end if;
    if p_min_hours is null or p_min_hours < 0 then
        raise exception 'p_min_hours must not be negative' using errcode = '22023';
    end if;
    ttl_min := least(greatest(p_ttl_min, 1), 24 * 60);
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
    values (caller, device, now() + make_interval(secs => ttl_min * 60), now())
    on conflict (user_id) do update
        set holder = excluded.holder, locked_until = excluded.locked_until,
            last_consolidated_at = excluded.last_consolidated_at;
    return jsonb_build_object('acquired', true, 'prior', last_time);
end;
$$;
revoke all on function public.acquire_consolidation_lock(text, double precision, double precision) from public, anon;
grant execute on function public.acquire_consolidation_lock(text, double precision, double precision) to authenticated, service_role;
