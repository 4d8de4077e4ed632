-- Storage buckets and who reaches their objects. An object's path starts with its owner's user
-- id: a signed-in user reads, uploads, replaces, signs and removes objects under its own folder
-- only. Public buckets are also served to anyone through their public address, which does not
-- consult these policies.

insert into storage.buckets (id, name, public) values
    ('avatars', 'avatars', true),
    ('tree-photos', 'tree-photos', true),
    ('friend-attachments', 'friend-attachments', false)
on conflict (id) do update set name = excluded.name, public = excluded.public;

drop policy if exists "owner folder: read" on storage.objects;
drop policy if exists "owner folder: upload" on storage.objects;
drop policy if exists "owner folder: replace" on storage.objects;
drop policy if exists "owner folder: remove" on storage.objects;

create policy "owner folder: read" on storage.objects for select to authenticated
    using (bucket_id in ('avatars', 'tree-photos', 'friend-attachments')
           and (storage.foldername(name))[1] = (select auth.uid())::text);
create policy "owner folder: upload" on storage.objects for insert to authenticated
    with check (bucket_id in ('avatars', 'tree-photos', 'friend-attachments')
                and (storage.foldername(name))[1] = (select auth.uid())::text);
create policy "owner folder: replace" on storage.objects for update to authenticated
    using (bucket_id in ('avatars', 'tree-photos', 'friend-attachments')
           and (storage.foldername(name))[1] = (select auth.uid())::text)
    with check (bucket_id in ('avatars', 'tree-photos', 'friend-attachments')
                and (storage.foldername(name))[1] = (select auth.uid())::text);
create policy "owner folder: remove" on storage.objects for delete to authenticated
    using (bucket_id in ('avatars', 'tree-photos', 'friend-attachments')
           and (storage.foldername(name))[1] = (select auth.uid())::text);
