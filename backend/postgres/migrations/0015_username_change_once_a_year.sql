-- A user name may change once a year. The time of the last change is kept by the database and
-- never taken from the user; a change within a year of it is refused with the word the
-- application looks for.
alter table public.profiles add column if not exists username_changed_at timestamptz;

create or replace function tolvane_private.limit_username_changes()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if auth.role() is not distinct from 'service_role' then
        return new;
    end if;
    new.username_changed_at := old.username_changed_at;
    if new.username is not distinct from old.username then
        return new;
    end if;
    if old.username_changed_at is not null and old.username_changed_at > now() - interval '365 days' then
        raise exception 'username_change_too_soon' using errcode = '22023';
    end if;
    new.username_changed_at := now();
    return new;
end;
$$;
drop trigger if exists limit_username_changes on public.profiles;
create trigger limit_username_changes before update on public.profiles
    for each row execute function tolvane_private.limit_username_changes();

create or replace function tolvane_private.profile_insert_without_change_time()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if auth.role() is distinct from 'service_role' then
        new.username_changed_at := null;
    end if;
    return new;
end;
$$;
drop trigger if exists profile_insert_without_change_time on public.profiles;
create trigger profile_insert_without_change_time before insert on public.profiles
    for each row execute function tolvane_private.profile_insert_without_change_time();
