-- Medicines for prescriptions: a shared library (no clinic) and each clinic's
-- own additions.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.medicines (
  id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id    uuid REFERENCES public.clinics (id) ON DELETE CASCADE,
  name         text NOT NULL,
  generic_name text,
  form         text,
  strength     text,
  manufacturer text,
  default_dose text,
  notes        text,
  created_at   timestamptz NOT NULL DEFAULT now(),
  updated_at   timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX IF NOT EXISTS medicines_name_key ON public.medicines (
  coalesce(clinic_id, '00000000-0000-0000-0000-000000000000'::uuid),
  lower(name), coalesce(form, ''), coalesce(strength, ''));

SET client_min_messages = warning;

ALTER TABLE public.medicines ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS medicine_read ON public.medicines;
CREATE POLICY medicine_read ON public.medicines FOR SELECT TO authenticated
  USING (clinic_id IS NULL OR clinic_id IN (SELECT public.my_clinic_ids()));
DROP POLICY IF EXISTS medicine_write ON public.medicines;
CREATE POLICY medicine_write ON public.medicines FOR ALL TO authenticated
  USING (clinic_id IN (SELECT public.my_clinic_ids()))
  WITH CHECK (clinic_id IN (SELECT public.my_clinic_ids()));
GRANT SELECT, INSERT, UPDATE, DELETE ON public.medicines TO authenticated;
DROP TRIGGER IF EXISTS touch_updated_at ON public.medicines;
CREATE TRIGGER touch_updated_at BEFORE UPDATE ON public.medicines
  FOR EACH ROW EXECUTE FUNCTION public.touch_updated_at();
