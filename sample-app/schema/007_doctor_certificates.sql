-- Doctors' licences and certificates, shown to the clinic and checked before
-- approval.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.doctor_certificates (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  profile_id     uuid NOT NULL REFERENCES public.profiles (id) ON DELETE CASCADE,
  title          text NOT NULL,
  issuer         text,
  license_number text,
  issued_on      date,
  expires_on     date,
  file_path      text,
  verified_at    timestamptz,
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now(),
  CHECK (expires_on IS NULL OR issued_on IS NULL OR expires_on >= issued_on)
);
CREATE INDEX IF NOT EXISTS doctor_certificates_profile_idx
  ON public.doctor_certificates (profile_id);

SET client_min_messages = warning;

ALTER TABLE public.doctor_certificates ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS certificate_owner ON public.doctor_certificates;
CREATE POLICY certificate_owner ON public.doctor_certificates TO authenticated
  USING (profile_id = auth.uid()) WITH CHECK (profile_id = auth.uid() AND verified_at IS NULL);
GRANT SELECT, INSERT, UPDATE, DELETE ON public.doctor_certificates TO authenticated;
DROP TRIGGER IF EXISTS touch_updated_at ON public.doctor_certificates;
CREATE TRIGGER touch_updated_at BEFORE UPDATE ON public.doctor_certificates
  FOR EACH ROW EXECUTE FUNCTION public.touch_updated_at();
