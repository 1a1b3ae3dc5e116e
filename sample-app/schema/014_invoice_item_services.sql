-- The services a clinic bills for, and which service an invoice line is.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.services (
  id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id     uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  code          text,
  name          text NOT NULL,
  default_price numeric(12, 2) NOT NULL DEFAULT 0 CHECK (default_price >= 0),
  active        boolean NOT NULL DEFAULT true,
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  UNIQUE (clinic_id, code)
);
CALL public.expose_clinic_table('public.services');

SET client_min_messages = warning;

ALTER TABLE public.invoice_items
  ADD COLUMN IF NOT EXISTS service_id uuid REFERENCES public.services (id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS invoice_items_service_idx ON public.invoice_items (service_id);
