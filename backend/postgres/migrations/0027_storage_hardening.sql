-- Object names a user may upload to: the same names the embedded backend stores. A name is a
-- relative path of at most 1024 characters whose segments are neither empty nor "." or "..",
-- are at most 200 bytes each (a file name, with room for the temporary file of an upload), and
-- hold no control character and no backslash. Applying this file again changes nothing.

create or replace function tolvane_private.is_storable_object_name(p_name text)
returns boolean
language sql
immutable
set search_path = ''
as $$
    select p_name is not null
       and char_length(p_name) <= 1024
       and p_name !~ '[[:cntrl:]]'
       and strpos(p_name, chr(92)) = 0
       and not exists (select 1 from unnest(string_to_array(p_name, '/')) as s(segment)
                       where s.segment in ('', '.', '..') or octet_length(s.segment) > 200);
$$;
revoke all on function tolvane_private.is_storable_object_name(text) from public, anon;
grant execute on function tolvane_private.is_storable_object_name(text) to authenticated;

drop policy if exists "owner folder: upload" on storage.objects;
drop policy if exists "owner folder: replace" on storage.objects;

create policy "owner folder: upload" on storage.objects for insert to authenticated
    with check (bucket_id in ('avatars', 'tree-photos', 'friend-attachments')
                and (storage.foldername(name))[1] = (select auth.uid())::text
                and tolvane_private.is_storable_object_name(name));
create policy "owner folder: replace" on storage.objects for update to authenticated
    using (bucket_id in ('avatars', 'tree-photos', 'friend-attachments')
           and (storage.foldername(name))[1] = (select auth.uid())::text)
    with check (bucket_id in ('avatars', 'tree-photos', 'friend-attachments')
                and (storage.foldername(name))[1] = (select auth.uid())::text
                and tolvane_private.is_storable_object_name(name));
