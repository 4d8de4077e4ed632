-- Profiles (one per user, created with the user) and the feature flags read before sign-in.

create table if not exists public.profiles (
    id uuid not null default auth.uid(),
    username text,
    display_name text,
    avatar_url text,
    user_settings jsonb,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (id),
    constraint profiles_username_valid check (username is null or username ~ '^[a-z0-9_]{3,30}$')
);
create unique index if not exists profiles_username_key on public.profiles (username);
select tolvane_private.attach_stamps('profiles');
select tolvane_private.apply_row_rules('profiles', 'id', 'owner', 'owner');

-- Every user has a profile row from the start: settings and account edits update it and never
-- create it. A sign-up that names a user name ("username" in its metadata) must name a free,
-- valid one; the refusal's message carries the word the application looks for.
create or replace function tolvane_private.create_profile_for_new_user()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
declare
    wanted text;
begin
    if new.raw_user_meta_data ? 'username' then
        wanted := case when jsonb_typeof(new.raw_user_meta_data -> 'username') = 'string'
                       then new.raw_user_meta_data ->> 'username' end;
        if coalesce(wanted, '') = '' then
            raise exception 'username_required' using errcode = '23514';
        elsif wanted !~ '^[a-z0-9_]{3,30}$' then
            raise exception 'username_invalid' using errcode = '23514';
        elsif exists (select 1 from public.profiles where username = wanted) then
            raise exception 'username_taken' using errcode = '23505';
        end if;
    end if;
    insert into public.profiles (id, username) values (new.id, wanted) on conflict (id) do nothing;
    return new;
end;
$$;
revoke all on function tolvane_private.create_profile_for_new_user() from public, anon, authenticated;
drop trigger if exists create_profile_for_new_user on auth.users;
create trigger create_profile_for_new_user after insert on auth.users
    for each row execute function tolvane_private.create_profile_for_new_user();

create table if not exists public.feature_flags (
    key text not null,
    value jsonb,
    enabled boolean not null default true,
    target_platforms jsonb,
    rollout_percentage bigint,
    description text,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (key),
    constraint feature_flags_rollout_range check (rollout_percentage is null or rollout_percentage between 0 and 100)
);
select tolvane_private.attach_stamps('feature_flags');
-- Flags are evaluated before and after sign-in; only the service key changes them.
select tolvane_private.apply_row_rules('feature_flags', null, 'public', 'nobody');
