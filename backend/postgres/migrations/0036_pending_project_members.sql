-- The invitations of a project that wait for an answer, for its owner: the members dialog lists
-- the invited users beside the members, so that a sent invitation does not look lost.

create or replace function public.list_pending_project_members(p_project_id text)
returns table (member_id uuid, role text, display_name text, username text, invited_at timestamptz)
language plpgsql
stable
security definer
set search_path = ''
as $$
#variable_conflict use_column
declare
    caller uuid := auth.uid();
begin
    if caller is null then
        raise exception 'permission denied for function list_pending_project_members' using errcode = '42501';
    end if;
    if not exists (select 1 from public.projects where id = p_project_id and user_id = caller and deleted_at is null) then
        raise exception 'only the owner of the project sees its invitations' using errcode = '42501';
    end if;
    return query
        select m.user_id, m.role, p.display_name, p.username, m.updated_at
        from public.project_members m
        left join public.profiles p on p.id = m.user_id
        where m.owner_id = caller and m.project_id = p_project_id and m.deleted_at is null and m.accepted_at is null
        order by m.created_at;
end;
$$;

revoke all on function public.list_pending_project_members(text) from public, anon;
grant execute on function public.list_pending_project_members(text) to authenticated, service_role;
