-- Species care profiles. Users keep their own values per species and cultivar (submissions) and
-- may share them; the shared aggregates are computed from shared submissions, or seeded by an
-- auxiliary model through a generation slot when nobody had contributed. Only the procedures
-- below write the aggregates, and every such write raises the table's dictionary version so
-- that devices pull it.

do $$
declare
    t record;
begin
    for t in select * from (values
        ('orchard_user_species_submissions', 'species_id'), ('orchard_user_cultivar_submissions', 'cultivar_id')
    ) as v(name, target) loop
        execute format(
            'alter table public.%I'
            '  add column if not exists sunlight_hours_min double precision,'
            '  add column if not exists sunlight_hours_max double precision,'
            '  add column if not exists light_intensity_stars double precision,'
            '  add column if not exists watering_stars double precision,'
            '  add column if not exists care_tips text,'
            '  add column if not exists stage_thresholds jsonb,'
            '  add column if not exists is_shared boolean default false,'
            '  add column if not exists shared_at timestamptz,'
            '  add column if not exists weight double precision', t.name);
        -- One submission per user and target.
        execute format('create unique index if not exists %I on public.%I (user_id, %I)',
                       t.name || '_user_id_' || t.target || '_key', t.name, t.target);
    end loop;
    foreach t.name in array array['orchard_species_profiles_aggregate', 'orchard_cultivar_profiles_aggregate'] loop
        execute format(
            'alter table public.%I'
            '  add column if not exists sunlight_hours_min double precision,'
            '  add column if not exists sunlight_hours_max double precision,'
            '  add column if not exists light_intensity_stars double precision,'
            '  add column if not exists watering_stars double precision,'
            '  add column if not exists care_tips text,'
            '  add column if not exists stage_thresholds jsonb,'
            '  add column if not exists sample_count bigint default 0,'
            '  add column if not exists source text,'
            '  add column if not exists ai_generated_at timestamptz,'
            '  add column if not exists ai_model text', t.name);
    end loop;
end;
$$;

-- One generation slot per target ("species:<id>", "cultivar:<id>"); nobody reads it.
create table if not exists public.orchard_ai_generation_slots (
    target text not null,
    holder_id uuid,
    model text,
    prompt_hash text,
    status text,
    granted_at timestamptz,
    primary key (target)
);
select tolvane_private.apply_row_rules('orchard_ai_generation_slots', null, 'nobody', 'nobody');

-- Sharing and weighting are the procedures' alone: a user's own write keeps them. The share
-- procedures run as their owner, so their writes pass.
create or replace function tolvane_private.stamp_profile_submission()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if current_user not in ('authenticated', 'anon') then
        return new;
    end if;
    if tg_op = 'UPDATE' then
        new.is_shared := old.is_shared;
        new.shared_at := old.shared_at;
        new.weight := old.weight;
    else
        new.is_shared := false;
        new.shared_at := null;
        new.weight := null;
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_profile_submission() from public, anon, authenticated;

do $$
declare
    t text;
begin
    foreach t in array array['orchard_user_species_submissions', 'orchard_user_cultivar_submissions'] loop
        execute format('drop trigger if exists stamp_profile_submission on public.%I', t);
        execute format('create trigger stamp_profile_submission before insert or update on public.%I '
                       'for each row execute function tolvane_private.stamp_profile_submission()', t);
    end loop;
end;
$$;

create or replace function tolvane_private.bump_dictionary_table(p_table text)
returns void
language sql
security definer
set search_path = ''
as $$
    insert into public.orchard_dictionary_versions as v (table_name, version) values (p_table, 1)
    on conflict (table_name) do update set version = v.version + 1;
$$;
revoke all on function tolvane_private.bump_dictionary_table(text) from public, anon, authenticated;

-- The aggregate of one target from every live shared submission: weighted means of the
-- numbers (thresholds position by position), the care tip of the latest share. Fields nobody
-- shared keep an AI seed's value, which makes the row "mixed".
create or replace function tolvane_private.recompute_profile_aggregate(p_kind text, p_target text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    submissions text := format('orchard_user_%s_submissions', p_kind);
    aggregates text := format('orchard_%s_profiles_aggregate', p_kind);
    id_column text := p_kind || '_id';
    shared record;
    st_min double precision;
    st_max double precision;
    st_light double precision;
    st_water double precision;
    st_tips text;
    st_thresholds jsonb;
    st_source text;
    thresholds jsonb;
    kept boolean := false;
begin
    execute format(
        'select count(*) as samples,'
        '  sum(sunlight_hours_min * coalesce(weight, 1)) / nullif(sum(coalesce(weight, 1)) filter (where sunlight_hours_min is not null), 0) as s_min,'
        '  sum(sunlight_hours_max * coalesce(weight, 1)) / nullif(sum(coalesce(weight, 1)) filter (where sunlight_hours_max is not null), 0) as s_max,'
        '  sum(light_intensity_stars * coalesce(weight, 1)) / nullif(sum(coalesce(weight, 1)) filter (where light_intensity_stars is not null), 0) as light,'
        '  sum(watering_stars * coalesce(weight, 1)) / nullif(sum(coalesce(weight, 1)) filter (where watering_stars is not null), 0) as water,'
        '  (array_agg(care_tips order by shared_at desc, id desc) filter (where care_tips is not null))[1] as tips'
        ' from public.%I where %I = $1 and is_shared is true and deleted_at is null', submissions, id_column)
        into shared using p_target;
    execute format(
        'select jsonb_agg(m order by i) from ('
        '  select e.i, sum(e.v * coalesce(s.weight, 1)) / sum(coalesce(s.weight, 1)) as m'
        '  from public.%I s, lateral (select (x.ord - 1) as i, (x.val #>> ''{}'')::double precision as v'
        '    from jsonb_array_elements(case when jsonb_typeof(s.stage_thresholds) = ''array'' then s.stage_thresholds else ''[]''::jsonb end)'
        '    with ordinality as x(val, ord) where jsonb_typeof(x.val) = ''number'') e'
        '  where s.%I = $1 and s.is_shared is true and s.deleted_at is null group by e.i) means',
        submissions, id_column)
        into thresholds using p_target;
    execute format('select sunlight_hours_min, sunlight_hours_max, light_intensity_stars, watering_stars, care_tips, stage_thresholds,'
                   ' source from public.%I where %I = $1', aggregates, id_column)
        into st_min, st_max, st_light, st_water, st_tips, st_thresholds, st_source using p_target;
    kept := (shared.s_min is null and st_min is not null) or (shared.s_max is null and st_max is not null)
            or (shared.light is null and st_light is not null) or (shared.water is null and st_water is not null)
            or (shared.tips is null and st_tips is not null) or (thresholds is null and st_thresholds is not null);
    execute format(
        'insert into public.%1$I as a (%2$I, sunlight_hours_min, sunlight_hours_max, light_intensity_stars, watering_stars, care_tips,'
        '  stage_thresholds, sample_count, source) values ($1, $2, $3, $4, $5, $6, $7, $8, $9)'
        ' on conflict (%2$I) do update set sunlight_hours_min = excluded.sunlight_hours_min,'
        '  sunlight_hours_max = excluded.sunlight_hours_max, light_intensity_stars = excluded.light_intensity_stars,'
        '  watering_stars = excluded.watering_stars, care_tips = excluded.care_tips, stage_thresholds = excluded.stage_thresholds,'
        '  sample_count = excluded.sample_count, source = excluded.source',
        aggregates, id_column)
        using p_target, coalesce(shared.s_min, st_min), coalesce(shared.s_max, st_max), coalesce(shared.light, st_light),
              coalesce(shared.water, st_water), coalesce(shared.tips, st_tips), coalesce(thresholds, st_thresholds), shared.samples,
              case when shared.samples = 0 then coalesce(st_source, 'ai') when kept then 'mixed' else 'community' end;
    perform tolvane_private.bump_dictionary_table(aggregates);
end;
$$;
revoke all on function tolvane_private.recompute_profile_aggregate(text, text) from public, anon, authenticated;

create or replace function tolvane_private.share_profile_submission(p_kind text, p_submission_id text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    caller uuid := auth.uid();
    target text;
    changed int;
begin
    if caller is null then
        raise exception 'permission denied for function share_%_submission', p_kind using errcode = '42501';
    end if;
    -- Only the caller's own, live submission: another user's id answers as no submission.
    execute format('update public.%I set is_shared = true, shared_at = coalesce(shared_at, now())'
                   ' where id = $1 and user_id = $2 and deleted_at is null returning %I',
                   format('orchard_user_%s_submissions', p_kind), p_kind || '_id')
        into target using p_submission_id, caller;
    get diagnostics changed = row_count;
    if changed = 0 then
        raise exception 'no such submission' using errcode = 'P0002';
    end if;
    if target is null then
        raise exception 'the submission names no %_id', p_kind using errcode = '22023';
    end if;
    perform tolvane_private.recompute_profile_aggregate(p_kind, target);
end;
$$;
revoke all on function tolvane_private.share_profile_submission(text, text) from public, anon, authenticated;

create or replace function public.share_species_submission(p_submission_id text)
returns void
language sql
security definer
set search_path = ''
as $$
    select tolvane_private.share_profile_submission('species', p_submission_id);
$$;

create or replace function public.share_cultivar_submission(p_submission_id text)
returns void
language sql
security definer
set search_path = ''
as $$
    select tolvane_private.share_profile_submission('cultivar', p_submission_id);
$$;

-- The caller's running slot of the target, when the caller holds it.
create or replace function tolvane_private.held_generation_slot(p_target text)
returns public.orchard_ai_generation_slots
language sql
stable
security definer
set search_path = ''
as $$
    select * from public.orchard_ai_generation_slots
    where target = p_target and holder_id = auth.uid() and status = 'running';
$$;
revoke all on function tolvane_private.held_generation_slot(text) from public, anon, authenticated;

-- One device of all that find a target's profile empty asks a model: the slot is granted while
-- the target has no values or contributions, and is not held by another device within the
-- last ten minutes (a holder that never seeds nor fails frees it by then).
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

-- Only a granted slot's holder may say the generation failed: a device that merely lacks a
-- model, or was refused the slot, must not blank the profile for everyone.
create or replace function public.mark_ai_generation_failed(p_species_id text, p_cultivar_id text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    t record;
    marked boolean;
begin
    if auth.uid() is null then
        raise exception 'permission denied for function mark_ai_generation_failed' using errcode = '42501';
    end if;
    for t in select * from (values ('species', nullif(p_species_id, '')), ('cultivar', nullif(p_cultivar_id, ''))) as v(kind, id)
             where v.id is not null loop
        if (tolvane_private.held_generation_slot(t.kind || ':' || t.id)).target is null then
            continue;
        end if;
        update public.orchard_ai_generation_slots set status = 'failed' where target = t.kind || ':' || t.id;
        execute format('insert into public.%1$I as a (%2$I, sample_count, source) values ($1, 0, ''ai'')'
                       ' on conflict (%2$I) do update set sample_count = 0, source = ''ai'''
                       ' where coalesce(a.sample_count, 0) = 0 and a.sunlight_hours_min is null and a.sunlight_hours_max is null'
                       '  and a.light_intensity_stars is null and a.watering_stars is null and a.care_tips is null'
                       '  and a.stage_thresholds is null returning true',
                       format('orchard_%s_profiles_aggregate', t.kind), t.kind || '_id')
            into marked using t.id;
        if marked then
            perform tolvane_private.bump_dictionary_table(format('orchard_%s_profiles_aggregate', t.kind));
        end if;
    end loop;
end;
$$;

-- A seed is taken only from the device holding the target's slot, with the prompt it reserved
-- the slot for. Community values stay; the seed only fills what nobody contributed.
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

create or replace function public.seed_ai_species_aggregate(p_species_id text, p_sunlight_hours_min double precision,
    p_sunlight_hours_max double precision, p_light_stars double precision, p_watering_stars double precision, p_care_tips text,
    p_stage_thresholds jsonb, p_model text, p_prompt_hash text)
returns void
language sql
security definer
set search_path = ''
as $$
    select tolvane_private.seed_profile_aggregate('species', p_species_id, p_sunlight_hours_min, p_sunlight_hours_max, p_light_stars,
                                                  p_watering_stars, p_care_tips, p_stage_thresholds, p_model, p_prompt_hash);
$$;

create or replace function public.seed_ai_cultivar_aggregate(p_cultivar_id text, p_sunlight_hours_min double precision,
    p_sunlight_hours_max double precision, p_light_stars double precision, p_watering_stars double precision, p_care_tips text,
    p_stage_thresholds jsonb, p_model text, p_prompt_hash text)
returns void
language sql
security definer
set search_path = ''
as $$
    select tolvane_private.seed_profile_aggregate('cultivar', p_cultivar_id, p_sunlight_hours_min, p_sunlight_hours_max, p_light_stars,
                                                  p_watering_stars, p_care_tips, p_stage_thresholds, p_model, p_prompt_hash);
$$;

-- Only signed-in callers (and the service role) run the procedures.
do $$
declare
    f regprocedure;
begin
    for f in select p.oid::regprocedure from pg_proc p join pg_namespace n on n.oid = p.pronamespace
             where n.nspname = 'public' and p.proname in (
                 'share_species_submission', 'share_cultivar_submission', 'request_ai_species_generation',
                 'mark_ai_generation_failed', 'seed_ai_species_aggregate', 'seed_ai_cultivar_aggregate') loop
        execute format('revoke all on function %s from public, anon', f);
        execute format('grant execute on function %s to authenticated, service_role', f);
    end loop;
end;
$$;
