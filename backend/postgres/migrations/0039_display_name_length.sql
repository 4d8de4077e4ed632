-- A display name is shown to every friend, project member and searcher of its user: it keeps to
-- the application's 30 characters, counted in UTF-16 code units as the application counts them
-- (a character beyond the Basic Multilingual Plane takes two). Rows stored before the check stay
-- readable; a change of such a row needs a name of that length. Applying this file again changes
-- nothing.
create or replace function tolvane_private.utf16_length(p_text text)
returns integer
language sql
immutable
set search_path = ''
as $$
    select char_length(p_text) + char_length(regexp_replace(p_text, '[^\U00010000-\U0010FFFF]', '', 'g'));
$$;

alter table public.profiles drop constraint if exists profiles_display_name_length;
alter table public.profiles add constraint profiles_display_name_length
    check (display_name is null or tolvane_private.utf16_length(display_name) <= 30) not valid;
