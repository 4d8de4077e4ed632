-- Pest control: the columns of the pest dictionary, of susceptibilities, treatments and the
-- user's pest reports. A seasonal alert belongs to one user: only that user reads it, and only
-- through dismiss_pest_alert, which dismisses the caller's own alert.

-- A report's date is a bare calendar date; text keeps it one on every round trip.
alter table public.orchard_pest_reports
    add column if not exists reported_at text,
    add column if not exists severity bigint,
    add column if not exists affected_parts jsonb,
    add column if not exists photo_ids jsonb,
    add column if not exists treatment_id text,
    add column if not exists treatment_started_at timestamptz,
    add column if not exists outcome text,
    add column if not exists resolved_at timestamptz;

alter table public.orchard_pests
    add column if not exists canonical_name text,
    add column if not exists display_name_zh text,
    add column if not exists display_name_en text,
    add column if not exists kind text,
    add column if not exists category text,
    add column if not exists emoji text,
    add column if not exists aliases jsonb,
    add column if not exists symptoms text,
    add column if not exists affected_parts jsonb,
    add column if not exists season_months jsonb,
    add column if not exists severity_default bigint,
    add column if not exists reference_photo_urls jsonb,
    add column if not exists is_verified boolean,
    add column if not exists created_by text;

alter table public.orchard_species_pests
    add column if not exists susceptibility bigint,
    add column if not exists notes text,
    add column if not exists contributor_count bigint,
    add column if not exists is_verified boolean;

alter table public.orchard_pest_treatments
    add column if not exists author_id uuid,
    add column if not exists is_anonymous boolean,
    add column if not exists description text,
    add column if not exists cover_emoji text,
    add column if not exists target_pest_ids jsonb,
    add column if not exists applicable_species_ids jsonb,
    add column if not exists applicable_cultivar_ids jsonb,
    add column if not exists region_codes jsonb,
    add column if not exists planting_mode text,
    add column if not exists treatment_mode text,
    add column if not exists approach text,
    add column if not exists organic_friendly boolean,
    add column if not exists content jsonb,
    add column if not exists version bigint,
    add column if not exists parent_id text,
    add column if not exists is_published boolean,
    add column if not exists is_verified boolean,
    add column if not exists adoption_count bigint,
    add column if not exists rating_avg double precision,
    add column if not exists rating_count bigint,
    add column if not exists effectiveness_avg double precision;

alter table public.orchard_pest_seasonal_alerts
    add column if not exists user_id uuid,
    add column if not exists tree_id text,
    add column if not exists severity bigint,
    add column if not exists reason text,
    add column if not exists recommended_treatment_ids jsonb,
    add column if not exists triggered_at timestamptz,
    add column if not exists dismissed_at timestamptz;
create index if not exists orchard_pest_seasonal_alerts_owner on public.orchard_pest_seasonal_alerts (user_id);
select tolvane_private.apply_row_rules('orchard_pest_seasonal_alerts', 'user_id', 'owner', 'nobody');

-- Dismisses the caller's own alert and raises the alerts' dictionary version, so that the
-- caller's next dictionary pull brings the dismissal. Another user's alert answers as a missing
-- one: the caller learns nothing of it.
create or replace function public.dismiss_pest_alert(p_alert_id text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
begin
    if auth.uid() is null then
        raise exception 'permission denied for function dismiss_pest_alert' using errcode = '42501';
    end if;
    update public.orchard_pest_seasonal_alerts set dismissed_at = now()
    where id = p_alert_id and user_id = auth.uid();
    if not found then
        raise exception 'no such alert' using errcode = 'P0002';
    end if;
    insert into public.orchard_dictionary_versions as v (table_name, version)
    values ('orchard_pest_seasonal_alerts', 1)
    on conflict (table_name) do update set version = v.version + 1;
end;
$$;
revoke all on function public.dismiss_pest_alert(text) from public, anon;
grant execute on function public.dismiss_pest_alert(text) to authenticated, service_role;
