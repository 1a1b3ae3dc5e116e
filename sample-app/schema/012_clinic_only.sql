-- Whether a clinic's data stays on its own hub or is also kept in the cloud.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                 WHERE table_schema = 'public' AND table_name = 'clinics'
                   AND column_name = 'data_mode') THEN
    ALTER TABLE public.clinics
      ADD COLUMN data_mode text NOT NULL DEFAULT 'clinic_only'
      CHECK (data_mode IN ('clinic_only', 'cloud_sync'));
  END IF;
END
$$;
