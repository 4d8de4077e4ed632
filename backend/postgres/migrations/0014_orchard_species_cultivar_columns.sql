-- The species and cultivar records of the dictionary: names, aliases, curation, and the
-- cultivar's facts (chill hours, origin, ripening months, notes, the "no specific cultivar" row).
alter table public.orchard_species
    add column if not exists canonical_name text,
    add column if not exists display_name_zh text,
    add column if not exists display_name_en text,
    add column if not exists aliases jsonb,
    add column if not exists is_verified boolean,
    add column if not exists created_by text,
    add column if not exists image_path text,
    add column if not exists emoji text;

alter table public.orchard_cultivars
    add column if not exists canonical_name text,
    add column if not exists display_name_zh text,
    add column if not exists display_name_en text,
    add column if not exists aliases jsonb,
    add column if not exists is_verified boolean,
    add column if not exists created_by text,
    add column if not exists image_path text,
    add column if not exists chill_hours_min bigint,
    add column if not exists chill_hours_max bigint,
    add column if not exists origin_region text,
    add column if not exists ripening_month jsonb,
    add column if not exists notes text,
    add column if not exists is_unspecified boolean;
