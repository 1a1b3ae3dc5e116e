-- What the hub and the clinic's computers need: registered devices, local
-- backups and a few settings of the installation.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.devices (
  id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id      uuid REFERENCES public.clinics (id) ON DELETE CASCADE,
  name           text NOT NULL,
  kind           text NOT NULL DEFAULT 'workstation'
                 CHECK (kind IN ('hub', 'workstation', 'tablet', 'phone')),
  platform       text,
  app_version    text,
  -- Only a hash of the device's token is kept.
  token_hash     text UNIQUE,
  registered_by  uuid REFERENCES public.profiles (id),
  registered_at  timestamptz NOT NULL DEFAULT now(),
  last_seen_at   timestamptz,
  revoked_at     timestamptz,
  updated_at     timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS devices_clinic_idx ON public.devices (clinic_id);

SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.backups (
  id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  clinic_id   uuid REFERENCES public.clinics (id) ON DELETE SET NULL,
  kind        text NOT NULL DEFAULT 'scheduled' CHECK (kind IN ('scheduled', 'manual', 'before_update')),
  status      text NOT NULL DEFAULT 'running' CHECK (status IN ('running', 'done', 'failed')),
  file_path   text,
  size_bytes  bigint CHECK (size_bytes IS NULL OR size_bytes >= 0),
  sha256      text CHECK (sha256 IS NULL OR sha256 ~ '^[0-9a-f]{64}$'),
  error       text,
  started_at  timestamptz NOT NULL DEFAULT now(),
  finished_at timestamptz
);
CREATE INDEX IF NOT EXISTS backups_started_idx ON public.backups (started_at DESC);

CREATE TABLE IF NOT EXISTS public.hub_settings (
  key        text PRIMARY KEY,
  value      jsonb NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now()
);

CALL public.expose_clinic_table('public.devices');
-- Backups and settings are the backend's own business.
REVOKE ALL ON public.backups, public.hub_settings FROM anon, authenticated;
