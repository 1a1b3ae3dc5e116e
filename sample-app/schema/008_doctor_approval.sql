-- When and by whom a profile was approved or turned down.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

ALTER TABLE public.profiles
  ADD COLUMN IF NOT EXISTS approved_at timestamptz,
  ADD COLUMN IF NOT EXISTS approved_by uuid REFERENCES public.profiles (id),
  ADD COLUMN IF NOT EXISTS rejection_reason text;

SET client_min_messages = warning;

CREATE INDEX IF NOT EXISTS profiles_pending_idx ON public.profiles (id)
  WHERE access_status = 'pending';

CREATE OR REPLACE FUNCTION public.stamp_approval() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
  IF NEW.access_status = 'approved' AND OLD.access_status IS DISTINCT FROM 'approved' THEN
    NEW.approved_at := coalesce(NEW.approved_at, now());
  END IF;
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS stamp_approval ON public.profiles;
CREATE TRIGGER stamp_approval BEFORE UPDATE OF access_status ON public.profiles
  FOR EACH ROW EXECUTE FUNCTION public.stamp_approval();
