-- Staff accounts made by a clinic, rather than through the sign-up page, and
-- who added whom.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

ALTER TABLE auth.accounts
  ADD COLUMN IF NOT EXISTS created_via text NOT NULL DEFAULT 'signup';
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'accounts_created_via_check') THEN
    ALTER TABLE auth.accounts ADD CONSTRAINT accounts_created_via_check
      CHECK (created_via IN ('signup', 'clinic'));
  END IF;
END
$$;
-- A clinic-made account must change its first password.
ALTER TABLE auth.accounts
  ADD COLUMN IF NOT EXISTS must_change_password boolean NOT NULL DEFAULT false;

SET client_min_messages = warning;

ALTER TABLE public.clinic_staff
  ADD COLUMN IF NOT EXISTS invited_by uuid REFERENCES public.profiles (id),
  ADD COLUMN IF NOT EXISTS invited_at timestamptz;
