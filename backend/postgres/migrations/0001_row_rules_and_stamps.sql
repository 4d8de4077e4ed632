-- What every later migration builds on: the per-user sequence the sync engine pulls by, the
-- trigger that stamps rows as the embedded backend's store does, and the helper that gives a
-- table the embedded backend's read and write rules as row-level security.
--
-- Everything here lives in the schema "tolvane_private", which the REST API does not expose:
-- clients reach none of it directly. Applying this file again changes nothing.

create schema if not exists tolvane_private;
revoke all on schema tolvane_private from public;
grant usage on schema tolvane_private to anon, authenticated, service_role;

-- The last sequence number given to each user's synced rows. A row lock on the user's counter
-- is held until the writing transaction commits, so a device pulling "user_seq > cursor" never
-- sees a higher number commit before a lower one.
create table if not exists tolvane_private.user_seqs (
    user_id uuid primary key,
    seq bigint not null
);
revoke all on tolvane_private.user_seqs from public, anon, authenticated;

create or replace function tolvane_private.next_user_seq(p_user_id uuid)
returns bigint
language sql
security definer
set search_path = ''
as $$
    insert into tolvane_private.user_seqs as s (user_id, seq) values (p_user_id, 1)
    on conflict (user_id) do update set seq = s.seq + 1
    returning s.seq;
$$;
revoke all on function tolvane_private.next_user_seq(uuid) from public, anon, authenticated;

-- Before every insert and update: created_at stays what it was, updated_at becomes now unless
-- the write names a new one, and on synced tables (the trigger's argument names the owner
-- column) the row takes its owner's next user_seq, so every change - soft deletes included -
-- reaches the owner's other devices.
create or replace function tolvane_private.stamp_row()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
declare
    owner_id uuid;
begin
    if tg_op = 'UPDATE' then
        new.created_at := old.created_at;
        if new.updated_at is not distinct from old.updated_at then
            new.updated_at := now();
        end if;
    elsif new.updated_at is null then
        new.updated_at := now();
    end if;
    if tg_nargs > 0 then
        owner_id := (to_jsonb(new) ->> tg_argv[0])::uuid;
        new.user_seq := case when owner_id is null then null else tolvane_private.next_user_seq(owner_id) end;
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_row() from public, anon, authenticated;

create or replace function tolvane_private.attach_stamps(p_table text, p_synced_owner text default null)
returns void
language plpgsql
set search_path = ''
as $$
begin
    execute format('drop trigger if exists stamp_row on public.%I', p_table);
    if p_synced_owner is null then
        execute format('create trigger stamp_row before insert or update on public.%I '
                       'for each row execute function tolvane_private.stamp_row()', p_table);
    else
        execute format('create trigger stamp_row before insert or update on public.%I '
                       'for each row execute function tolvane_private.stamp_row(%L)', p_table, p_synced_owner);
    end if;
end;
$$;

-- Gives a table the embedded backend's rules. p_read: 'owner' (the owner column is the caller),
-- 'signed_in', 'public' (anonymous callers too), 'nobody' or 'custom'; p_write: 'owner',
-- 'nobody' or 'custom'. 'custom' grants the privileges and leaves the policies to the caller of
-- this function. The service role bypasses row-level security, as the embedded service key
-- passes every rule. Old policies of the table are dropped first, so a re-run matches exactly.
create or replace function tolvane_private.apply_row_rules(p_table text, p_owner text, p_read text, p_write text)
returns void
language plpgsql
set search_path = ''
as $$
declare
    old_policy record;
    mine text;
begin
    if p_owner is not null then
        mine := format('%I = (select auth.uid())', p_owner);
    end if;
    if p_read not in ('owner', 'signed_in', 'public', 'nobody', 'custom') or p_write not in ('owner', 'nobody', 'custom') then
        raise exception 'unknown rule % / % for %', p_read, p_write, p_table;
    end if;
    execute format('alter table public.%I enable row level security', p_table);
    for old_policy in select policyname from pg_policies where schemaname = 'public' and tablename = p_table loop
        execute format('drop policy %I on public.%I', old_policy.policyname, p_table);
    end loop;

    execute format('revoke all on public.%I from public, anon, authenticated', p_table);
    execute format('grant all on public.%I to service_role', p_table);
    if p_read = 'public' then
        execute format('grant select on public.%I to anon, authenticated', p_table);
        execute format('create policy "everyone reads" on public.%I for select to anon, authenticated using (true)', p_table);
    elsif p_read = 'signed_in' then
        execute format('grant select on public.%I to authenticated', p_table);
        execute format('create policy "signed-in users read" on public.%I for select to authenticated using (true)', p_table);
    elsif p_read = 'owner' then
        execute format('grant select on public.%I to authenticated', p_table);
        execute format('create policy "owner reads" on public.%I for select to authenticated using (%s)', p_table, mine);
    elsif p_read = 'custom' then
        execute format('grant select on public.%I to authenticated', p_table);
    end if;

    if p_write in ('owner', 'custom') then
        execute format('grant insert, update, delete on public.%I to authenticated', p_table);
    end if;
    if p_write = 'owner' then
        execute format('create policy "owner inserts" on public.%I for insert to authenticated with check (%s)', p_table, mine);
        execute format('create policy "owner updates" on public.%I for update to authenticated using (%s) with check (%s)',
                       p_table, mine, mine);
        execute format('create policy "owner deletes" on public.%I for delete to authenticated using (%s)', p_table, mine);
    end if;
end;
$$;

-- The two helpers above are for migrations only.
revoke all on function tolvane_private.attach_stamps(text, text) from public, anon, authenticated;
revoke all on function tolvane_private.apply_row_rules(text, text, text, text) from public, anon, authenticated;
