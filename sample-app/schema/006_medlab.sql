-- The clinic's medical laboratory: its test catalogue, orders and results.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.lab_tests (
  id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id    uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  code         text,
  name         text NOT NULL,
  unit         text,
  normal_range text,
  price        numeric(12, 2) NOT NULL DEFAULT 0 CHECK (price >= 0),
  active       boolean NOT NULL DEFAULT true,
  created_at   timestamptz NOT NULL DEFAULT now(),
  updated_at   timestamptz NOT NULL DEFAULT now(),
  UNIQUE (clinic_id, code)
);

SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.lab_orders (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id  uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  patient_id uuid NOT NULL REFERENCES public.patients (id) ON DELETE CASCADE,
  visit_id   uuid REFERENCES public.visits (id) ON DELETE SET NULL,
  ordered_by uuid REFERENCES public.profiles (id),
  status     text NOT NULL DEFAULT 'ordered'
             CHECK (status IN ('ordered', 'collected', 'reported', 'cancelled')),
  ordered_at timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS lab_orders_patient_idx ON public.lab_orders (patient_id, ordered_at);

CREATE TABLE IF NOT EXISTS public.lab_results (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id   uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  order_id    uuid NOT NULL REFERENCES public.lab_orders (id) ON DELETE CASCADE,
  test_id     uuid NOT NULL REFERENCES public.lab_tests (id),
  value       text,
  unit        text,
  flag        text CHECK (flag IN ('low', 'normal', 'high', 'critical')),
  resulted_by uuid REFERENCES public.profiles (id),
  resulted_at timestamptz,
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now(),
  UNIQUE (order_id, test_id)
);

CALL public.expose_clinic_table('public.lab_tests');
CALL public.expose_clinic_table('public.lab_orders');
CALL public.expose_clinic_table('public.lab_results');
