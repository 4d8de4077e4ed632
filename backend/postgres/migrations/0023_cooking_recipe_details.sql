-- A cooking recipe keeps its details (description, ingredients, steps, times, difficulty,
-- appliances) as one JSON object beside its name.
alter table public.cooking_recipes add column if not exists entity_json jsonb;
