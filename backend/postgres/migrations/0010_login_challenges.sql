-- The "login-challenge" function's challenges: read and written by that function alone (with
-- the service role), never through the REST API, so they live outside the exposed schema. Only
-- the hash of a challenge's poll secret is kept.

create table if not exists tolvane_private.login_challenges (
    id text primary key,
    secret_hash text not null,
    device_name text,
    status text not null,
    user_id text,
    created_at bigint not null,
    expires_at bigint not null
);
revoke all on tolvane_private.login_challenges from public, anon, authenticated;
grant all on tolvane_private.login_challenges to service_role;
