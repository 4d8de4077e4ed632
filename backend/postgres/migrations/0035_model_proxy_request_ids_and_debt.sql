-- The "llm-proxy" function's request ids and debts.
--
-- A call's request id is spent once per user: a resend of a call that may have started (the
-- client lost the answer's head, the connection broke) is refused instead of being sent to the
-- provider and billed a second time. A call that never reached the provider, or that the
-- provider refused unbilled, gives its id back.
--
-- A call whose reported cost is above what the balance could pay (its ceiling was too low, the
-- provider fetched content the request did not show) takes what the balance holds and leaves the
-- rest as the user's debt; the next call pays the debt first or is refused. No balance goes below
-- zero.

alter table public.user_balances add column if not exists debt bigint not null default 0;
do $$
begin
    if not exists (select 1 from pg_constraint where conname = 'user_balances_debt_not_negative') then
        alter table public.user_balances add constraint user_balances_debt_not_negative check (debt >= 0);
    end if;
end;
$$;

create table if not exists tolvane_private.model_proxy_requests (
    user_id uuid not null,
    request_id text not null check (length(request_id) between 1 and 128),
    state text not null default 'running' check (state in ('running', 'settled')),
    created_at timestamptz not null default now(),
    primary key (user_id, request_id)
);
revoke all on tolvane_private.model_proxy_requests from public, anon, authenticated;
grant all on tolvane_private.model_proxy_requests to service_role;

-- Takes a request id for a new call: false when the user's call of that id ran or runs. Ids
-- older than a week are forgotten.
create or replace function tolvane_private.claim_model_request(p_user uuid, p_request_id text)
returns boolean
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_count integer;
begin
    delete from tolvane_private.model_proxy_requests where user_id = p_user and created_at < now() - interval '7 days';
    insert into tolvane_private.model_proxy_requests (user_id, request_id) values (p_user, p_request_id)
    on conflict do nothing;
    get diagnostics v_count = row_count;
    return v_count = 1;
end;
$$;

-- Holds p_amount of the user's credits for a call: the reservation's id, or null when the call is
-- refused. A debt is paid from the balance first (with its ledger entry); while the balance,
-- less what the user's other running calls hold, cannot pay it, or cannot cover p_amount after
-- it, the call is refused.
create or replace function tolvane_private.reserve_model_credits(p_user uuid, p_amount bigint, p_model_id text, p_request_id text)
returns bigint
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_credits double precision;
    v_debt bigint;
    v_held bigint;
    v_free bigint;
    v_id bigint;
begin
    if p_amount is null or p_amount < 0 then
        raise exception 'a reservation holds a non-negative amount' using errcode = '22023';
    end if;
    -- The balance row's lock orders the user's reservations and settlements one after another.
    select credits, debt into v_credits, v_debt from public.user_balances where user_id = p_user for update;
    if not found then
        return null;
    end if;
    select coalesce(sum(amount), 0) into v_held
    from tolvane_private.model_proxy_reservations
    where user_id = p_user and expires_at > now();
    v_free := floor(greatest(v_credits, 0))::bigint - v_held;
    if v_debt > 0 then
        if v_free < v_debt then
            return null;
        end if;
        update public.user_balances set credits = credits - v_debt, debt = 0 where user_id = p_user;
        perform pg_advisory_xact_lock(hashtext('public.billing_ledger'));
        insert into public.billing_ledger (id, user_id, type, amount, credits_after, tokens_in, tokens_out, meta)
        values ((select coalesce(max(id), 0) + 1 from public.billing_ledger), p_user, 'debt', -v_debt,
                trunc(v_credits - v_debt)::bigint, 0, 0, '{}');
        v_free := v_free - v_debt;
    end if;
    if v_free < p_amount then
        return null;
    end if;
    insert into tolvane_private.model_proxy_reservations (user_id, model_id, request_id, amount)
    values (p_user, p_model_id, p_request_id, p_amount)
    returning id into v_id;
    return v_id;
end;
$$;

-- Ends a call's reservation and charges the call p_amount credits: what the balance holds beyond
-- what the user's other calls still hold is taken, the rest becomes the user's debt; writes the
-- ledger entry and marks the call's request id as spent. Answers the amount taken.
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
    v_request text;
    v_credits double precision;
    v_held bigint;
    v_cost bigint;
    v_charge bigint;
    v_meta jsonb;
begin
    select user_id, model_id, request_id into v_user, v_model, v_request
    from tolvane_private.model_proxy_reservations where id = p_reservation;
    if not found then
        raise exception 'no such reservation' using errcode = 'P0002';
    end if;
    select credits into v_credits from public.user_balances where user_id = v_user for update;
    delete from tolvane_private.model_proxy_reservations where id = p_reservation;
    update tolvane_private.model_proxy_requests set state = 'settled' where user_id = v_user and request_id = v_request;
    if v_credits is null then
        return 0;  -- the user is gone
    end if;
    select coalesce(sum(amount), 0) into v_held
    from tolvane_private.model_proxy_reservations
    where user_id = v_user and expires_at > now();
    v_cost := greatest(coalesce(p_amount, 0), 0);
    v_charge := least(v_cost, greatest(floor(greatest(v_credits, 0))::bigint - v_held, 0));
    v_meta := coalesce(p_meta, '{}'::jsonb);
    if v_cost > v_charge then
        v_meta := v_meta || jsonb_build_object('debt', v_cost - v_charge);
    end if;
    update public.user_balances set credits = credits - v_charge, debt = debt + (v_cost - v_charge) where user_id = v_user;
    -- Ledger ids are one sequence over all users: one settlement at a time takes the next.
    perform pg_advisory_xact_lock(hashtext('public.billing_ledger'));
    insert into public.billing_ledger (id, user_id, type, amount, credits_after, model_id, session_id, tokens_in, tokens_out, meta)
    values ((select coalesce(max(id), 0) + 1 from public.billing_ledger), v_user, 'usage', -v_charge,
            trunc(v_credits - v_charge)::bigint, v_model, p_session_id, p_tokens_in, p_tokens_out, v_meta);
    return v_charge;
end;
$$;

-- Ends a call's reservation without a charge (the provider refused the call or was not reached);
-- its request id may be sent again.
create or replace function tolvane_private.release_model_credits(p_reservation bigint)
returns void
language sql
security definer
set search_path = ''
as $$
    delete from tolvane_private.model_proxy_requests q
    using tolvane_private.model_proxy_reservations r
    where r.id = p_reservation and q.user_id = r.user_id and q.request_id = r.request_id and q.state = 'running';
    delete from tolvane_private.model_proxy_reservations where id = p_reservation;
$$;

revoke all on function tolvane_private.claim_model_request(uuid, text) from public, anon, authenticated;
grant execute on function tolvane_private.claim_model_request(uuid, text) to service_role;
revoke all on function tolvane_private.reserve_model_credits(uuid, bigint, text, text) from public, anon, authenticated;
revoke all on function tolvane_private.settle_model_credits(bigint, bigint, text, bigint, bigint, jsonb) from public, anon, authenticated;
revoke all on function tolvane_private.release_model_credits(bigint) from public, anon, authenticated;
grant execute on function tolvane_private.reserve_model_credits(uuid, bigint, text, text) to service_role;
grant execute on function tolvane_private.settle_model_credits(bigint, bigint, text, bigint, bigint, jsonb) to service_role;
grant execute on function tolvane_private.release_model_credits(bigint) to service_role;
