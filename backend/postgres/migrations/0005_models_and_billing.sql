-- The model catalogue and what its use costs. The operator's built-in models and their provider
-- keys are written with the service key only; users read the catalogue but never the keys (the
-- model proxy alone uses them). Custom models belong to their owner. Balances and the ledger
-- are written by the model proxy and read by their owner.

create table if not exists public.cc_ai_models (
    id text not null,
    enabled boolean not null default true,
    sort_order bigint,
    display_name text not null,
    mode text not null,
    children jsonb,
    context_window bigint,
    max_output_tokens bigint,
    max_output_tokens_escalated bigint,
    params jsonb,
    is_default_small_fast boolean not null default false,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (id)
);
select tolvane_private.attach_stamps('cc_ai_models');
select tolvane_private.apply_row_rules('cc_ai_models', null, 'signed_in', 'nobody');

-- Service only: no policy and no privilege for anonymous or signed-in callers.
create table if not exists public.cc_ai_model_secrets (
    model_id text not null,
    api_key text,
    primary key (model_id)
);
select tolvane_private.apply_row_rules('cc_ai_model_secrets', null, 'nobody', 'nobody');

create table if not exists public.cc_user_custom_models (
    id uuid not null default gen_random_uuid(),
    user_id uuid not null default auth.uid(),
    display_name text,
    mode text,
    children jsonb default '{}'::jsonb,
    context_window bigint,
    max_output_tokens bigint,
    max_output_tokens_escalated bigint,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (user_id, id)
);
select tolvane_private.attach_stamps('cc_user_custom_models');
select tolvane_private.apply_row_rules('cc_user_custom_models', 'user_id', 'owner', 'owner');

create table if not exists public.user_balances (
    user_id uuid not null,
    credits double precision not null default 0,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now(),
    primary key (user_id)
);
select tolvane_private.attach_stamps('user_balances');
select tolvane_private.apply_row_rules('user_balances', 'user_id', 'owner', 'nobody');

create table if not exists public.billing_ledger (
    id bigint not null,
    user_id uuid not null,
    type text,
    amount bigint,
    credits_after bigint,
    model_id text,
    session_id text,
    tokens_in bigint,
    tokens_out bigint,
    meta jsonb,
    created_at timestamptz default now(),
    primary key (id)
);
create index if not exists billing_ledger_owner on public.billing_ledger (user_id);
select tolvane_private.apply_row_rules('billing_ledger', 'user_id', 'owner', 'nobody');
