-- Users add cultivars to the shared dictionary through create_cultivar; the table itself stays
-- service-written. What the row says about curation is the server's alone: the id is new, the
-- author is the caller, the cultivar is unverified and never a species' "no specific cultivar"
-- entry. The names are trimmed and bounded, the species must exist, and a name the species
-- already has (Chinese or canonical) is refused, so that the list offers each cultivar once.
create or replace function public.create_cultivar(p_species_id text, p_canonical_name text, p_display_name_zh text,
                                                  p_display_name_en text default null, p_notes text default null)
returns public.orchard_cultivars
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_species text := btrim(coalesce(p_species_id, ''));
    v_canonical text := btrim(coalesce(p_canonical_name, ''));
    v_zh text := btrim(coalesce(p_display_name_zh, ''));
    v_en text := nullif(btrim(coalesce(p_display_name_en, '')), '');
    v_notes text := nullif(btrim(coalesce(p_notes, '')), '');
    v_row public.orchard_cultivars;
begin
    if auth.uid() is null then
        raise exception 'permission denied for function create_cultivar' using errcode = '42501';
    end if;
    if v_zh = '' then
        raise exception '请填写中文名' using errcode = '22023';
    end if;
    if v_canonical = '' then
        raise exception 'p_canonical_name is required' using errcode = '22023';
    end if;
    if char_length(v_zh) > 100 or char_length(v_canonical) > 100 or char_length(coalesce(v_en, '')) > 100 then
        raise exception '名称不能超过 100 个字' using errcode = '22001';
    end if;
    if char_length(coalesce(v_notes, '')) > 1000 then
        raise exception '特点简述不能超过 1000 个字' using errcode = '22001';
    end if;
    if not exists (select 1 from public.orchard_species s where s.id = v_species) then
        raise exception '没有这个种：%', v_species using errcode = 'P0002';
    end if;
    -- One caller at a time per species, so that two adds of one name cannot both pass the check.
    perform pg_advisory_xact_lock(hashtext('create_cultivar:' || v_species));
    if exists (select 1 from public.orchard_cultivars c
               where c.species_id = v_species and (c.display_name_zh = v_zh or c.canonical_name = v_canonical)) then
        raise exception '这个种已有栽培品种「%」', v_zh using errcode = '23505';
    end if;
    insert into public.orchard_cultivars (species_id, canonical_name, display_name_zh, display_name_en, aliases, notes,
                                          created_by, is_verified, is_unspecified)
    values (v_species, v_canonical, v_zh, v_en, '[]'::jsonb, v_notes, auth.uid()::text, false, false)
    returning * into v_row;
    -- Every device's next dictionary pull brings the new cultivar.
    insert into public.orchard_dictionary_versions as v (table_name, version)
    values ('orchard_cultivars', 1)
    on conflict (table_name) do update set version = v.version + 1;
    return v_row;
end;
$$;
revoke all on function public.create_cultivar(text, text, text, text, text) from public, anon;
grant execute on function public.create_cultivar(text, text, text, text, text) to authenticated, service_role;
