-- Clinics of the Korel brand add their doctors themselves: their staff need
-- no separate approval. The brand is set once, when the column appears, so a
-- clinic changed later keeps its own choice.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                 WHERE table_schema = 'public' AND table_name = 'clinics'
                   AND column_name = 'skip_doctor_approval') THEN
    ALTER TABLE public.clinics
      ADD COLUMN brand text NOT NULL DEFAULT 'zorvin' CHECK (brand IN ('zorvin', 'korel')),
      ADD COLUMN skip_doctor_approval boolean NOT NULL DEFAULT false;
  END IF;
END
$$;

SET client_min_messages = warning;

-- New staff of such a clinic start approved.
CREATE OR REPLACE FUNCTION public.approve_staff_of_trusted_clinic() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM public.clinics WHERE id = NEW.clinic_id AND skip_doctor_approval) THEN
    UPDATE public.profiles SET access_status = 'approved'
    WHERE id = NEW.user_id AND access_status = 'pending';
  END IF;
  RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS approve_staff_of_trusted_clinic ON public.clinic_staff;
CREATE TRIGGER approve_staff_of_trusted_clinic AFTER INSERT ON public.clinic_staff
  FOR EACH ROW EXECUTE FUNCTION public.approve_staff_of_trusted_clinic();
