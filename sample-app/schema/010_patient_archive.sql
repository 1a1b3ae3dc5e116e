-- Archived patients leave the everyday lists but keep their records.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

ALTER TABLE public.patients
  ADD COLUMN IF NOT EXISTS archived_at timestamptz,
  ADD COLUMN IF NOT EXISTS archived_by uuid REFERENCES public.profiles (id),
  ADD COLUMN IF NOT EXISTS archive_reason text;

SET client_min_messages = warning;

CREATE INDEX IF NOT EXISTS patients_active_idx ON public.patients (clinic_id, full_name)
  WHERE archived_at IS NULL;
