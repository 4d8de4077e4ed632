-- A project file stays its owner's: a write member changes the owner's files in place and never
-- moves one to another owner (the file would leave the owner's project without a tombstone, so
-- the owner's devices would never hear it went). The service role's writes are taken as given.
create or replace function tolvane_private.keep_project_file_owner()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if coalesce(auth.role(), nullif(current_setting('role', true), 'none'), '') in ('anon', 'authenticated')
       and new.user_id is distinct from old.user_id then
        raise exception 'new row violates row-level security policy for table "project_files"' using errcode = '42501';
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.keep_project_file_owner() from public, anon, authenticated;
drop trigger if exists keep_owner on public.project_files;
create trigger keep_owner before update on public.project_files
    for each row execute function tolvane_private.keep_project_file_owner();
