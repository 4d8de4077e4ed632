-- A tree follows at most one recipe of each kind, chosen by the tree's owner; ratings are
-- written only through rate_recipe, which holds them back until the recipe has been in use
-- for 3 days. Removing a draft removes its author's selections and favourites of it.

alter table public.orchard_tree_recipe_selections
    add column if not exists recipe_kind text,
    add column if not exists selected_at timestamptz;

-- Older duplicates of a (tree, kind) give way to the newest before the rule holds.
delete from public.orchard_tree_recipe_selections s
using public.orchard_tree_recipe_selections newer
where s.tree_id = newer.tree_id and s.recipe_kind = newer.recipe_kind
  and (s.updated_at, s.user_id, s.id) < (newer.updated_at, newer.user_id, newer.id);
create unique index if not exists orchard_tree_recipe_selections_tree_id_recipe_kind_key
    on public.orchard_tree_recipe_selections (tree_id, recipe_kind);

alter table public.orchard_recipe_ratings
    add column if not exists recipe_kind text,
    add column if not exists tree_id text,
    add column if not exists review_text text,
    add column if not exists used_duration_days bigint;

-- Whether the caller has the tree (deleted or not).
create or replace function tolvane_private.owns_tree(p_tree_id text)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select exists (select 1 from public.orchard_trees t where t.user_id = auth.uid() and t.id = p_tree_id);
$$;
revoke all on function tolvane_private.owns_tree(text) from public, anon;
grant execute on function tolvane_private.owns_tree(text) to authenticated;

select tolvane_private.apply_row_rules('orchard_tree_recipe_selections', 'user_id', 'owner', 'owner');

-- A new selection, or one moved to another tree, must name one of the user's own trees; a stored
-- selection keeps its tree (even one since removed). The rating wait counts from selected_at, so
-- that moment is the server's, not the caller's.
create or replace function tolvane_private.stamp_selection_write()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if coalesce(auth.role(), '') not in ('authenticated', 'anon') or current_user not in ('authenticated', 'anon') then
        return new;
    end if;
    if (tg_op = 'INSERT' or new.tree_id is distinct from old.tree_id) and not tolvane_private.owns_tree(new.tree_id) then
        raise exception 'new row violates row-level security policy for table "orchard_tree_recipe_selections"'
            using errcode = '42501';
    end if;
    new.selected_at := now();
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_selection_write() from public, anon, authenticated;
drop trigger if exists stamp_selection_write on public.orchard_tree_recipe_selections;
create trigger stamp_selection_write before insert or update on public.orchard_tree_recipe_selections
    for each row execute function tolvane_private.stamp_selection_write();

select tolvane_private.apply_row_rules('orchard_recipe_ratings', 'user_id', 'owner', 'nobody');

-- A recipe's average and count are the database's own to set: rate_recipe writes them as the
-- function's owner, which the stamp passes like the service.
create or replace function tolvane_private.stamp_recipe_write()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if coalesce(auth.role(), '') not in ('authenticated', 'anon') or current_user not in ('authenticated', 'anon') then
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

    select r.id into rating_id from public.orchard_recipe_ratings r
    where r.user_id = caller and r.recipe_kind = p_kind and r.recipe_id = p_recipe_id and r.deleted_at is null
      and r.tree_id is not distinct from tree
    limit 1;
    if rating_id is null then
        insert into public.orchard_recipe_ratings (user_id, recipe_kind, recipe_id, tree_id, rating, review_text, used_duration_days)
        values (caller, p_kind, p_recipe_id, tree, p_rating, p_review, days)
        returning id into rating_id;
    else
        update public.orchard_recipe_ratings
        set rating = p_rating, review_text = p_review, used_duration_days = days
        where user_id = caller and id = rating_id;
    end if;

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

-- Only its author could read a draft, so only the author can have chosen it.
create or replace function tolvane_private.forget_removed_recipe()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    delete from public.orchard_tree_recipe_selections
    where user_id = old.author_id and recipe_id = old.id
      and recipe_kind = substring(tg_table_name from '^orchard_(.*)_recipes$');
    delete from public.orchard_recipe_favorites where user_id = old.author_id and recipe_id = old.id;
    return null;
end;
$$;
revoke all on function tolvane_private.forget_removed_recipe() from public, anon, authenticated;

do $$
declare
    t text;
begin
    foreach t in array array['orchard_soil_recipes', 'orchard_feeding_recipes', 'orchard_pruning_recipes', 'orchard_repot_recipes'] loop
        execute format('drop trigger if exists forget_removed_recipe on public.%I', t);
        execute format('create trigger forget_removed_recipe after delete on public.%I '
                       'for each row execute function tolvane_private.forget_removed_recipe()', t);
        -- A removal is a change every device's copy of the table must fetch too.
        execute format('drop trigger if exists bump_dictionary_version on public.%I', t);
        execute format('create trigger bump_dictionary_version after insert or update or delete on public.%I '
                       'for each row execute function tolvane_private.bump_dictionary_version()', t);
    end loop;
end;
$$;
