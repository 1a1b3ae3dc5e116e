-- Payments against invoices, several per invoice, and what is still owed.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.invoice_payments (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id   uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  invoice_id  uuid NOT NULL REFERENCES public.invoices (id) ON DELETE CASCADE,
  amount      numeric(12, 2) NOT NULL CHECK (amount > 0),
  method      text NOT NULL DEFAULT 'cash' CHECK (method IN ('cash', 'card', 'transfer', 'insurance')),
  reference   text,
  paid_at     timestamptz NOT NULL DEFAULT now(),
  received_by uuid REFERENCES public.profiles (id),
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS invoice_payments_invoice_idx ON public.invoice_payments (invoice_id);

SET client_min_messages = warning;

CALL public.expose_clinic_table('public.invoice_payments');

CREATE OR REPLACE VIEW public.invoice_balances WITH (security_invoker = true) AS
SELECT i.id AS invoice_id,
       i.clinic_id,
       i.total - i.discount AS due,
       coalesce(sum(p.amount), 0) AS paid,
       i.total - i.discount - coalesce(sum(p.amount), 0) AS balance
FROM public.invoices i
LEFT JOIN public.invoice_payments p ON p.invoice_id = i.id
GROUP BY i.id;
GRANT SELECT ON public.invoice_balances TO authenticated;
