-- Ids that devices make folders of, the shared care texts, and repeated adoptions.
--
-- A project id becomes a folder on every device of its owner and members: an id that a common
-- file system takes for another name is refused (surrounding spaces, a trailing dot, a character
-- that looks like a slash, a device name such as "con" or "com1.txt"), and only the sandbox
-- itself is spelt like the sandbox ("Default-Sandbox" is no project's id). A write member keeps
-- to the ids devices give a project file (its project's id and its path joined by ":"), judged
-- before any stored row is met: writing into one of the owner's projects, a member learns
-- nothing of the files of the owner's other projects.
--
-- A seed of a species or cultivar profile comes from the device that holds the generation slot:
-- its numbers keep to their ranges, but its text is not what every other user reads as the
-- model's word, so no seed writes the shared care text (a community one stays).
--
-- Adopting a bundle that the tree already follows, in the same version, changes nothing: no new
-- adoption and no further copies of its recipes.
--
-- The new checks hold for new and changed rows (rows stored before them stay readable).
-- Applying this file again changes nothing.

create or replace function tolvane_private.is_folder_id(p_name text)
returns boolean
language sql
immutable
set search_path = ''
as $$
    select tolvane_private.is_plain_name(p_name)
           and p_name !~ '^\s' and p_name !~ '[\s.]$'
           and p_name !~ '[\u2215\u2044\uFF0F\u29F8\u2571\u2216\uFF3C\u29F9\uFE68\u2572]'
           and lower(btrim(split_part(p_name, '.', 1))) not in (
               'con', 'prn', 'aux', 'nul', 'conin$', 'conout$',
               'com0', 'com1', 'com2', 'com3', 'com4', 'com5', 'com6', 'com7', 'com8', 'com9', E'com\u00B9', E'com\u00B2', E'com\u00B3',
               'lpt0', 'lpt1', 'lpt2', 'lpt3', 'lpt4', 'lpt5', 'lpt6', 'lpt7', 'lpt8', 'lpt9', E'lpt\u00B9', E'lpt\u00B2', E'lpt\u00B3');
$$;

alter table public.projects drop constraint if exists projects_folder_id;
alter table public.projects add constraint projects_folder_id
    check (id = '' or tolvane_private.is_folder_id(id)) not valid;
alter table public.projects drop constraint if exists projects_sandbox_spelling;
alter table public.projects add constraint projects_sandbox_spelling
    check (lower(btrim(id)) <> 'default-sandbox' or id = 'default-sandbox') not valid;

alter table public.project_files drop constraint if exists project_files_folder_id;
alter table public.project_files add constraint project_files_folder_id
    check (tolvane_private.is_folder_id(project_id)) not valid;

drop policy if exists "owner and write members insert" on public.project_files;
create policy "owner and write members insert" on public.project_files for insert to authenticated
    with check (user_id = (select auth.uid())
                or (id = project_id || ':' || path and tolvane_private.is_project_member(user_id, project_id, true)));
drop policy if exists "owner and write members update" on public.project_files;
create policy "owner and write members update" on public.project_files for update to authenticated
    using (user_id = (select auth.uid()) or tolvane_private.is_project_member(user_id, project_id, true))
    with check (user_id = (select auth.uid())
                or (id = project_id || ':' || path and tolvane_private.is_project_member(user_id, project_id, true)));

create or replace function public.seed_ai_species_aggregate(p_species_id text, p_sunlight_hours_min double precision,
    p_sunlight_hours_max double precision, p_light_stars double precision, p_watering_stars double precision, p_care_tips text,
    p_stage_thresholds jsonb, p_model text, p_prompt_hash text)
returns void
language sql
security definer
set search_path = ''
as $$
    select tolvane_private.seed_profile_aggregate('species', p_species_id, p_sunlight_hours_min, p_sunlight_hours_max, p_light_stars,
                                                  p_watering_stars, null, p_stage_thresholds, p_model, p_prompt_hash);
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
                                                  p_watering_stars, null, p_stage_thresholds, p_model, p_prompt_hash);
$$;

-- The caller's tree follows the bundle: each of its recipes is selected for the tree (a private
-- draft copy when another user wrote it), an earlier adoption of the tree ends, and the bundle
-- counts the trees that adopted it. Only the caller's own live trees, and only bundles it may
-- read (its own first, else the published one of that id). Answers the adoption's id.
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
    -- The tree's row lock orders adoptions of one tree one after another.
    perform 1 from public.orchard_trees t where t.user_id = caller and t.id = p_tree_id and t.deleted_at is null for update;
    if not found then
        raise exception 'tree not found' using errcode = 'P0002';
    end if;
    select * into bundle from public.orchard_protocol_bundles b
    where b.id = p_bundle_id and (b.author_id = caller or b.is_published is true)
    order by (b.author_id = caller) desc
    limit 1;
    if not found then
        raise exception 'bundle not found' using errcode = 'P0002';
    end if;
    -- The tree follows this version of the bundle already: adopting it again changes nothing.
    select a.id into adoption_id from public.orchard_tree_protocol_bundle_adoptions a
    where a.user_id = caller and a.tree_id = p_tree_id and a.bundle_id = bundle.id and a.bundle_version = coalesce(bundle.version, 1)
      and a.detached_at is null and a.deleted_at is null
    limit 1;
    if adoption_id is not null then
        return adoption_id;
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
