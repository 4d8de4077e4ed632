-- What the "llm-proxy" function's running calls hold of a balance. A call reserves its ceiling
-- (the most it can cost) before it reaches the provider and is refused when the balance, less
-- what the user's other calls hold, does not cover it; afterwards it settles to the cost the
-- provider reported. Calls running side by side therefore never spend more than the balance
-- holds, and no balance goes below zero. The reservations and their procedures are the
-- function's alone (service role), outside the exposed schema.

create table if not exists tolvane_private.model_proxy_reservations (
    id bigserial primary key,
    user_id uuid not null,
    model_id text,
    request_id text,
    amount bigint not null check (amount >= 0),
    created_at timestamptz not null default now(),
    -- A call cut short (its function instance gone) frees what it held at this time.
    expires_at timestamptz not null default now() + interval '1 hour'
);
create index if not exists model_proxy_reservations_user on tolvane_private.model_proxy_reservations (user_id);
revoke all on tolvane_private.model_proxy_reservations from public, anon, authenticated;
grant all on tolvane_private.model_proxy_reservations to service_role;
revoke all on sequence tolvane_private.model_proxy_reservations_id_seq from public, anon, authenticated;
grant all on sequence tolvane_private.model_proxy_reservations_id_seq to service_role;

-- Balances below zero from before this rule stay as they are (and cover no call); no write takes
-- a balance below zero any more.
do $$
begin
    if not exists (select 1 from pg_constraint where conname = 'user_balances_credits_not_negative') then
        alter table public.user_balances
            add constraint user_balances_credits_not_negative check (credits >= 0) not valid;
    end if;
end;
$$;

-- Holds p_amount of the user's credits for a call: the reservation's id, or null when the
-- balance less what the user's other running calls hold does not cover it.
create or replace function tolvane_private.reserve_model_credits(p_user uuid, p_amount bigint, p_model_id text, p_request_id text)
returns bigint
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_credits double precision;
    v_held bigint;
    v_id bigint;
begin
    if p_amount is null or p_amount < 0 then
        raise exception 'a reservation holds a non-negative amount' using errcode = '22023';
    end if;
    -- The balance row's lock orders the user's reservations and settlements one after another.
    select credits into v_credits from public.user_balances where user_id = p_user for update;
    if not found then
        return null;
    end if;
    select coalesce(sum(amount), 0) into v_held
    from tolvane_private.model_proxy_reservations
    where user_id = p_user and expires_at > now();
    if floor(v_credits) - v_held < p_amount then
        return null;
    end if;
    insert into tolvane_private.model_proxy_reservations (user_id, model_id, request_id, amount)
    values (p_user, p_model_id, p_request_id, p_amount)
    returning id into v_id;
    return v_id;
end;
$$;

-- Ends a call's reservation and charges the call p_amount credits, never more than the balance
-- holds beyond what the user's other calls still hold; writes the ledger entry. Answers the
-- amount charged.
create or replace function tolvane_private.settle_model_credits(p_reservation bigint, p_amount bigint, p_session_id text,
                                                                p_tokens_in bigint, p_tokens_out bigint, p_meta jsonb)
returns bigint
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_user uuid;
    v_model text;
    v_credits double precision;
    v_held bigint;
    v_charge bigint;
begin
    select user_id, model_id into v_user, v_model from tolvane_private.model_proxy_reservations where id = p_reservation;
    if not found then
        raise exception 'no such reservation' using errcode = 'P0002';
    end if;
    select credits into v_credits from public.user_balances where user_id = v_user for update;
    delete from tolvane_private.model_proxy_reservations where id = p_reservation;
    if v_credits is null then
        return 0;  -- the user is gone
    end if;
    select coalesce(sum(amount), 0) into v_held
    from tolvane_private.model_proxy_reservations
    where user_id = v_user and expires_at > now();
    v_charge := least(greatest(coalesce(p_amount, 0), 0), greatest(floor(v_credits)::bigint - v_held, 0));
    if v_charge > 0 then
        update public.user_balances set credits = credits - v_charge where user_id = v_user;
    end if;
    -- Ledger ids are one sequence over all users: one settlement at a time takes the next.
    perform pg_advisory_xact_lock(hashtext('public.billing_ledger'));
    insert into public.billing_ledger (id, user_id, type, amount, credits_after, model_id, session_id, tokens_in, tokens_out, meta)
    values ((select coalesce(max(id), 0) + 1 from public.billing_ledger), v_user, 'usage', -v_charge,
            trunc(v_credits - v_charge)::bigint, v_model, p_session_id, p_tokens_in, p_tokens_out, p_meta);
    return v_charge;
end;
$$;

-- Ends a call's reservation without a charge (the provider answered with an error or not at all).
create or replace function tolvane_private.release_model_credits(p_reservation bigint)
returns void
language sql
security definer
set search_path = ''
as $$
    delete from tolvane_private.model_proxy_reservations where id = p_reservation;
$$;

revoke all on function tolvane_private.reserve_model_credits(uuid, bigint, text, text) from public, anon, authenticated;
revoke all on function tolvane_private.settle_model_credits(bigint, bigint, text, bigint, bigint, jsonb) from public, anon, authenticated;
revoke all on function tolvane_private.release_model_credits(bigint) from public, anon, authenticated;
grant execute on function tolvane_private.reserve_model_credits(uuid, bigint, text, text) to service_role;
grant execute on function tolvane_private.settle_model_credits(bigint, bigint, text, bigint, bigint, jsonb) to service_role;
grant execute on function tolvane_private.release_model_credits(bigint) to service_role;
