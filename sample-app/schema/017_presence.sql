-- Who is signed in on which of the clinic's computers, for the hand-over
-- screen. Rows are refreshed often and never synced.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS public.presence (
  profile_id   uuid NOT NULL REFERENCES public.profiles (id) ON DELETE CASCADE,
  device_id    uuid NOT NULL REFERENCES public.devices (id) ON DELETE CASCADE,
  clinic_id    uuid NOT NULL REFERENCES public.clinics (id) ON DELETE CASCADE,
  status       text NOT NULL DEFAULT 'online' CHECK (status IN ('online', 'away', 'offline')),
  last_seen_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (profile_id, device_id)
);
CREATE INDEX IF NOT EXISTS presence_clinic_idx ON public.presence (clinic_id, last_seen_at);

SET client_min_messages = warning;

CALL public.expose_clinic_table('public.presence');
