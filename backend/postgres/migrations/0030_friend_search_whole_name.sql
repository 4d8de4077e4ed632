-- A user search finds a user only by the whole user name (user names are lower case), so
-- nobody can list the users letter by letter.
create or replace function public.search_users_by_query(p_query text)
returns table (id uuid, username text, display_name text, avatar_url text)
language plpgsql
stable
security definer
set search_path = ''
as $$
#variable_conflict use_column
declare
    wanted text;
begin
    if auth.uid() is null then
        raise exception 'permission denied for function search_users_by_query' using errcode = '42501';
    end if;
    wanted := lower(btrim(coalesce(p_query, '')));
    if wanted = '' then
        return;
    end if;
    return query
        select p.id, p.username, p.display_name, p.avatar_url
        from public.profiles p
        where p.id <> auth.uid()
          and p.username = wanted
        order by p.username
        limit 20;
end;
$$;
