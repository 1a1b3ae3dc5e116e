-- A doctor's own price for a service, which overrides the service's default.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.doctor_service_prices (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id  uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  doctor_id  uuid NOT NULL REFERENCES public.profiles (id) ON DELETE CASCADE,
  service_id uuid NOT NULL REFERENCES public.services (id) ON DELETE CASCADE,
  price      numeric(12, 2) NOT NULL CHECK (price >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (doctor_id, service_id)
);
CALL public.expose_clinic_table('public.doctor_service_prices');
