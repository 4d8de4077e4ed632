-- Users add their own cultivars to the dictionary: a signed-in user inserts (and may change or
-- remove) only rows it created, which are always unverified; every change of a user's cultivar
-- moves the table's dictionary version on, so that every device pulls the table again.
select tolvane_private.apply_row_rules('orchard_cultivars', null, 'signed_in', 'custom');
create policy "creator inserts" on public.orchard_cultivars for insert to authenticated
    with check (created_by = (select auth.uid())::text);
create policy "creator updates" on public.orchard_cultivars for update to authenticated
    using (created_by = (select auth.uid())::text)
    with check (created_by = (select auth.uid())::text);
create policy "creator deletes" on public.orchard_cultivars for delete to authenticated
    using (created_by = (select auth.uid())::text);

create or replace function tolvane_private.stamp_user_cultivar()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if (select auth.uid()) is not null then
        new.created_by := (select auth.uid())::text;
        new.is_verified := false;
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_user_cultivar() from public, anon, authenticated;

drop trigger if exists stamp_user_cultivar on public.orchard_cultivars;
create trigger stamp_user_cultivar before insert or update on public.orchard_cultivars
    for each row execute function tolvane_private.stamp_user_cultivar();

create or replace function tolvane_private.bump_user_cultivar_version()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if new.is_verified is not true and new.created_by is not null then
        insert into public.orchard_dictionary_versions (table_name, version)
        values ('orchard_cultivars', 1)
        on conflict (table_name) do update set version = public.orchard_dictionary_versions.version + 1;
    end if;
    return null;
end;
$$;
revoke all on function tolvane_private.bump_user_cultivar_version() from public, anon, authenticated;

drop trigger if exists bump_user_cultivar_version on public.orchard_cultivars;
create trigger bump_user_cultivar_version after insert or update on public.orchard_cultivars
    for each row execute function tolvane_private.bump_user_cultivar_version();
