-- The clinic application's base tables: sign-in accounts, profiles, clinics
-- and their staff, patients, appointments, visits and invoices.
SET client_min_messages = warning;

BEGIN;

-- Sign-in lives outside the API's schema: only the backend (as postgres)
-- reads password hashes and refresh tokens.
CREATE SCHEMA IF NOT EXISTS auth;
REVOKE ALL ON SCHEMA auth FROM PUBLIC;

CREATE TABLE IF NOT EXISTS auth.accounts (
  id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  email           text NOT NULL,
  phone           text,
  -- A self-describing hash, for example "$argon2id$..." or "pbkdf2_sha256$...".
  password_hash   text NOT NULL,
  email_confirmed boolean NOT NULL DEFAULT false,
  disabled_at     timestamptz,
  last_sign_in_at timestamptz,
  created_at      timestamptz NOT NULL DEFAULT now(),
  updated_at      timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX IF NOT EXISTS accounts_email_key ON auth.accounts (lower(email));

CREATE TABLE IF NOT EXISTS auth.refresh_tokens (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  account_id  uuid NOT NULL REFERENCES auth.accounts (id) ON DELETE CASCADE,
  -- Only a hash of the token is kept; the token itself goes to the client.
  token_hash  text NOT NULL UNIQUE,
  created_at  timestamptz NOT NULL DEFAULT now(),
  expires_at  timestamptz NOT NULL,
  revoked_at  timestamptz
);
CREATE INDEX IF NOT EXISTS refresh_tokens_account_idx ON auth.refresh_tokens (account_id);

-- The account of the current API request, from the token's "sub" claim that
-- PostgREST puts into request.jwt.claims.
CREATE OR REPLACE FUNCTION auth.uid() RETURNS uuid
LANGUAGE sql STABLE
AS $$
  SELECT nullif(current_setting('request.jwt.claims', true)::jsonb ->> 'sub', '')::uuid
$$;
GRANT USAGE ON SCHEMA auth TO anon, authenticated;
GRANT EXECUTE ON FUNCTION auth.uid() TO anon, authenticated;

CREATE OR REPLACE FUNCTION public.touch_updated_at() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
  NEW.updated_at := now();
  RETURN NEW;
END
$$;

CREATE TABLE IF NOT EXISTS public.profiles (
  id            uuid PRIMARY KEY REFERENCES auth.accounts (id) ON DELETE CASCADE,
  full_name     text NOT NULL DEFAULT '',
  phone         text,
  specialty     text,
  -- New accounts wait for approval; the hub approves those that own or staff
  -- a clinic each time it starts.
  access_status text NOT NULL DEFAULT 'pending'
                CHECK (access_status IN ('pending', 'approved', 'rejected')),
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS public.clinics (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  -- The owner, normally the managing doctor.
  user_id    uuid NOT NULL REFERENCES public.profiles (id),
  name       text NOT NULL,
  phone      text,
  address    text,
  city       text,
  logo_path  text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS clinics_user_idx ON public.clinics (user_id);

CREATE TABLE IF NOT EXISTS public.clinic_staff (
  id                 uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id          uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  user_id            uuid NOT NULL REFERENCES public.profiles (id) ON DELETE CASCADE,
  role               text NOT NULL
                     CHECK (role IN ('doctor', 'nurse', 'reception', 'lab', 'accountant', 'admin')),
  is_managing_doctor boolean NOT NULL DEFAULT false,
  active             boolean NOT NULL DEFAULT true,
  created_at         timestamptz NOT NULL DEFAULT now(),
  updated_at         timestamptz NOT NULL DEFAULT now(),
  UNIQUE (clinic_id, user_id)
);
CREATE INDEX IF NOT EXISTS clinic_staff_user_idx ON public.clinic_staff (user_id);
-- One managing doctor per clinic.
CREATE UNIQUE INDEX IF NOT EXISTS clinic_staff_one_manager
  ON public.clinic_staff (clinic_id) WHERE is_managing_doctor;

CREATE TABLE IF NOT EXISTS public.patients (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id   uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  file_number text,
  full_name   text NOT NULL,
  phone       text,
  birth_date  date,
  sex         text CHECK (sex IN ('male', 'female')),
  national_id text,
  address     text,
  notes       text,
  created_by  uuid REFERENCES public.profiles (id),
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now(),
  UNIQUE (clinic_id, file_number)
);
CREATE INDEX IF NOT EXISTS patients_clinic_name_idx ON public.patients (clinic_id, full_name);

CREATE TABLE IF NOT EXISTS public.appointments (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id  uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  patient_id uuid NOT NULL REFERENCES public.patients (id) ON DELETE CASCADE,
  doctor_id  uuid REFERENCES public.profiles (id),
  starts_at  timestamptz NOT NULL,
  ends_at    timestamptz,
  status     text NOT NULL DEFAULT 'booked'
             CHECK (status IN ('booked', 'arrived', 'in_progress', 'done', 'cancelled', 'no_show')),
  notes      text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CHECK (ends_at IS NULL OR ends_at > starts_at)
);
CREATE INDEX IF NOT EXISTS appointments_clinic_time_idx ON public.appointments (clinic_id, starts_at);

CREATE TABLE IF NOT EXISTS public.visits (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id      uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  patient_id     uuid NOT NULL REFERENCES public.patients (id) ON DELETE CASCADE,
  appointment_id uuid REFERENCES public.appointments (id) ON DELETE SET NULL,
  doctor_id      uuid REFERENCES public.profiles (id),
  visited_at     timestamptz NOT NULL DEFAULT now(),
  complaint      text,
  diagnosis      text,
  notes          text,
  prescription   jsonb NOT NULL DEFAULT '[]'::jsonb,
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS visits_patient_idx ON public.visits (patient_id, visited_at);

CREATE TABLE IF NOT EXISTS public.invoices (
  id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id  uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  patient_id uuid NOT NULL REFERENCES public.patients (id),
  visit_id   uuid REFERENCES public.visits (id) ON DELETE SET NULL,
  number     bigint NOT NULL,
  status     text NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'paid', 'void')),
  discount   numeric(12, 2) NOT NULL DEFAULT 0 CHECK (discount >= 0),
  total      numeric(12, 2) NOT NULL DEFAULT 0 CHECK (total >= 0),
  issued_at  timestamptz NOT NULL DEFAULT now(),
  created_by uuid REFERENCES public.profiles (id),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (clinic_id, number)
);

CREATE TABLE IF NOT EXISTS public.invoice_items (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id   uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  invoice_id  uuid NOT NULL REFERENCES public.invoices (id) ON DELETE CASCADE,
  description text NOT NULL,
  quantity    numeric(10, 2) NOT NULL DEFAULT 1 CHECK (quantity > 0),
  unit_price  numeric(12, 2) NOT NULL CHECK (unit_price >= 0),
  amount      numeric(12, 2) GENERATED ALWAYS AS (round(quantity * unit_price, 2)) STORED,
  created_at  timestamptz NOT NULL DEFAULT now(),
  updated_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS invoice_items_invoice_idx ON public.invoice_items (invoice_id);

-- The clinics the current API user owns or works in.
CREATE OR REPLACE FUNCTION public.my_clinic_ids() RETURNS SETOF uuid
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp
AS $$
  SELECT id FROM public.clinics WHERE user_id = auth.uid()
  UNION
  SELECT clinic_id FROM public.clinic_staff WHERE user_id = auth.uid() AND active
$$;
REVOKE ALL ON FUNCTION public.my_clinic_ids() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.my_clinic_ids() TO authenticated;

-- Opens a clinic's table to the database API: row security limited to the
-- user's clinics, the usual rights for signed-in users, and updated_at kept
-- current. Safe to call again; the migration files use it for their tables.
CREATE OR REPLACE PROCEDURE public.expose_clinic_table(target regclass)
LANGUAGE plpgsql
AS $$
BEGIN
  EXECUTE format('ALTER TABLE %s ENABLE ROW LEVEL SECURITY', target);
  EXECUTE format('DROP POLICY IF EXISTS clinic_members ON %s', target);
  EXECUTE format('CREATE POLICY clinic_members ON %s TO authenticated '
                 'USING (clinic_id IN (SELECT public.my_clinic_ids())) '
                 'WITH CHECK (clinic_id IN (SELECT public.my_clinic_ids()))', target);
  EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON %s TO authenticated', target);
  IF EXISTS (SELECT 1 FROM pg_attribute
             WHERE attrelid = target AND attname = 'updated_at' AND NOT attisdropped) THEN
    EXECUTE format('DROP TRIGGER IF EXISTS touch_updated_at ON %s', target);
    EXECUTE format('CREATE TRIGGER touch_updated_at BEFORE UPDATE ON %s '
                   'FOR EACH ROW EXECUTE FUNCTION public.touch_updated_at()', target);
  END IF;
END
$$;

GRANT USAGE ON SCHEMA public TO anon, authenticated;

CALL public.expose_clinic_table('public.patients');
CALL public.expose_clinic_table('public.appointments');
CALL public.expose_clinic_table('public.visits');
CALL public.expose_clinic_table('public.invoices');
CALL public.expose_clinic_table('public.invoice_items');
CALL public.expose_clinic_table('public.clinic_staff');

-- Clinics: members read them, the owner changes them.
ALTER TABLE public.clinics ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS clinic_read ON public.clinics;
CREATE POLICY clinic_read ON public.clinics FOR SELECT TO authenticated
  USING (id IN (SELECT public.my_clinic_ids()));
DROP POLICY IF EXISTS clinic_owner ON public.clinics;
CREATE POLICY clinic_owner ON public.clinics TO authenticated
  USING (user_id = auth.uid()) WITH CHECK (user_id = auth.uid());
GRANT SELECT, INSERT, UPDATE ON public.clinics TO authenticated;
DROP TRIGGER IF EXISTS touch_updated_at ON public.clinics;
CREATE TRIGGER touch_updated_at BEFORE UPDATE ON public.clinics
  FOR EACH ROW EXECUTE FUNCTION public.touch_updated_at();

-- Profiles: everyone sees the profiles of their clinics and edits their own
-- name and phone; the approval status is not theirs to change.
ALTER TABLE public.profiles ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS profile_read ON public.profiles;
CREATE POLICY profile_read ON public.profiles FOR SELECT TO authenticated
  USING (id = auth.uid()
         OR id IN (SELECT user_id FROM public.clinic_staff
                   WHERE clinic_id IN (SELECT public.my_clinic_ids()))
         OR id IN (SELECT user_id FROM public.clinics
                   WHERE id IN (SELECT public.my_clinic_ids())));
DROP POLICY IF EXISTS profile_self ON public.profiles;
CREATE POLICY profile_self ON public.profiles FOR UPDATE TO authenticated
  USING (id = auth.uid()) WITH CHECK (id = auth.uid());
GRANT SELECT ON public.profiles TO authenticated;
GRANT UPDATE (full_name, phone, specialty) ON public.profiles TO authenticated;
DROP TRIGGER IF EXISTS touch_updated_at ON public.profiles;
CREATE TRIGGER touch_updated_at BEFORE UPDATE ON public.profiles
  FOR EACH ROW EXECUTE FUNCTION public.touch_updated_at();

COMMIT;
