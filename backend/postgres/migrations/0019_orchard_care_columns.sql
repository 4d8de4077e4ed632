-- The orchard's care diary and care schedule carry their records: a log's action and metrics; a
-- manual task's due date, repeat interval, archive time and where it came from; a completion's
-- task, occurrence and the log written when it was ticked off. The placeholder columns of the
-- first schema (due_at, schedule_id) held nothing and go. Schedule dates are local calendar
-- dates kept as text, so that no server zone moves them.
alter table public.orchard_care_logs
    add column if not exists action_type text,
    add column if not exists metrics jsonb;

alter table public.orchard_manual_care_tasks drop column if exists due_at;
alter table public.orchard_manual_care_tasks
    add column if not exists due_date text,
    add column if not exists repeat_every_days bigint,
    add column if not exists archived_at timestamptz,
    add column if not exists source text,
    add column if not exists source_recipe_kind text,
    add column if not exists source_recipe_id text,
    add column if not exists ai_batch_id text;

alter table public.orchard_care_schedule_completions drop column if exists schedule_id;
alter table public.orchard_care_schedule_completions
    add column if not exists task_source text,
    add column if not exists source_id text,
    add column if not exists occurrence_key text,
    add column if not exists care_log_id text;
