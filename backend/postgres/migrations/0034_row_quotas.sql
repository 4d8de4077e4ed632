-- Each user's rows in the file tables, and the bytes of their text, stay within a quota: a
-- user's write that would add a row past the rows allowed, or grow the text past the bytes
-- allowed, is refused. A write that adds nothing (a smaller file, a tombstone) passes even when
-- the user is over, so that room can always be made. The rows count against the row's owner,
-- whoever of the project's members writes them. The service role's writes are not counted
-- against anything. The limits are those of the embedded backend; an installation changes them
-- here.
create table if not exists tolvane_private.row_quotas (
    table_name text primary key,
    max_rows bigint not null check (max_rows >= 0),
    max_bytes bigint not null check (max_bytes >= 0)
);
insert into tolvane_private.row_quotas (table_name, max_rows, max_bytes) values
    ('project_files', 10000, 104857600),
    ('cc_agent_memory_files', 10000, 104857600),
    ('cc_user_memories', 10000, 104857600)
on conflict (table_name) do nothing;

-- Counts under the owner's id whatever rows the writer may read (a member sees only the shared
-- project's rows), and one write of an owner at a time, so that two at once cannot both pass.
create or replace function tolvane_private.enforce_row_quota()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_quota tolvane_private.row_quotas;
    v_rows bigint;
    v_bytes bigint;
    v_replaces boolean;
    v_new_rows bigint;
    v_new_bytes bigint;
begin
    if auth.role() is not distinct from 'service_role' then
        return new;
    end if;
    select * into v_quota from tolvane_private.row_quotas where table_name = tg_table_name;
    if not found or new.user_id is null then
        return new;
    end if;
    perform pg_advisory_xact_lock(hashtextextended(tg_table_name || ':' || new.user_id::text, 0));
    -- octet_length reads the stored size of a long text without reading the text itself.
    execute format('select count(*), coalesce(sum(octet_length(content)), 0) from public.%I where user_id = $1', tg_table_name)
        into v_rows, v_bytes using new.user_id;
    v_replaces := tg_op = 'UPDATE' and old.user_id is not distinct from new.user_id;
    v_new_rows := v_rows + case when v_replaces then 0 else 1 end;
    v_new_bytes := v_bytes - case when v_replaces then coalesce(octet_length(old.content), 0) else 0 end
                   + coalesce(octet_length(new.content), 0);
    if v_new_rows > v_rows and v_new_rows > v_quota.max_rows then
        raise exception 'quota exceeded for table %: at most % rows per user', tg_table_name, v_quota.max_rows
            using errcode = '53400', hint = 'Remove rows of this table to make room.';
    end if;
    if v_new_bytes > v_bytes and v_new_bytes > v_quota.max_bytes then
        raise exception 'quota exceeded for table %: at most % bytes per user', tg_table_name, v_quota.max_bytes
            using errcode = '53400', hint = 'Remove rows of this table to make room.';
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.enforce_row_quota() from public;

do $$
declare
    t text;
begin
    foreach t in array array['project_files', 'cc_agent_memory_files', 'cc_user_memories'] loop
        execute format('drop trigger if exists enforce_row_quota on public.%I', t);
        execute format('create trigger enforce_row_quota before insert or update on public.%I'
                       ' for each row execute function tolvane_private.enforce_row_quota()', t);
    end loop;
end;
$$;
