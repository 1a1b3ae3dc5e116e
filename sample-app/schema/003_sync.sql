-- Sync state: every change of a clinic table is recorded in order, and each
-- peer (the cloud, another hub) keeps how far it has sent and received.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS sync;
REVOKE ALL ON SCHEMA sync FROM PUBLIC;

SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS sync.changes (
  id         bigserial PRIMARY KEY,
  table_name text NOT NULL,
  row_id     uuid NOT NULL,
  op         text NOT NULL CHECK (op IN ('insert', 'update', 'delete')),
  clinic_id  uuid,
  row_data   jsonb,
  changed_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  -- The peer a change came from when sync itself wrote it; null for local edits.
  origin     text
);
CREATE INDEX IF NOT EXISTS changes_clinic_idx ON sync.changes (clinic_id, id);

CREATE TABLE IF NOT EXISTS sync.peers (
  peer              text PRIMARY KEY,
  clinic_id         uuid,
  last_sent_id      bigint NOT NULL DEFAULT 0,
  last_received_at  timestamptz,
  remote_cursor     text,
  last_error        text,
  updated_at        timestamptz NOT NULL DEFAULT now()
);

-- Changes applied by sync carry their origin here, so that they are not sent
-- back where they came from.
CREATE OR REPLACE FUNCTION sync.current_origin() RETURNS text
LANGUAGE sql STABLE
AS $$
  SELECT nullif(current_setting('zorvin.sync_origin', true), '')
$$;
