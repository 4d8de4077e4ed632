-- A chat session's row is dated by its arrival, whatever time the device sends: devices order
-- their conversation lists by mtime, and a device's clock may be hours off. The service role and
-- the database's own roles write it as given.
create or replace function tolvane_private.stamp_arrival()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
    if coalesce(auth.role(), nullif(current_setting('role', true), 'none'), '') in ('anon', 'authenticated') then
        new.mtime := now();
    end if;
    return new;
end;
$$;
revoke all on function tolvane_private.stamp_arrival() from public, anon, authenticated;

drop trigger if exists stamp_arrival on public.cc_chat_sessions;
create trigger stamp_arrival before insert or update on public.cc_chat_sessions
    for each row execute function tolvane_private.stamp_arrival();
