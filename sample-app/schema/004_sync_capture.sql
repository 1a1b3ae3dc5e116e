-- Records the changes of every synced clinic table in sync.changes. Runs
-- after all other migration files, so every table it names exists.
-- Runs on every start: keep the "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE OR REPLACE FUNCTION sync.capture() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  row_json jsonb;
BEGIN
  IF TG_OP = 'DELETE' THEN
    row_json := to_jsonb(OLD);
  ELSE
    row_json := to_jsonb(NEW);
  END IF;
  INSERT INTO sync.changes (table_name, row_id, op, clinic_id, row_data, origin)
  VALUES (TG_TABLE_NAME,
          (row_json ->> 'id')::uuid,
          lower(TG_OP),
          CASE WHEN TG_TABLE_NAME = 'clinics' THEN (row_json ->> 'id')::uuid
               ELSE (row_json ->> 'clinic_id')::uuid END,
          CASE WHEN TG_OP = 'DELETE' THEN NULL ELSE row_json END,
          sync.current_origin());
  RETURN NULL;
END
$$;

SET client_min_messages = warning;

DO $$
DECLARE
  synced text[] := ARRAY[
    'clinics', 'clinic_staff', 'patients', 'appointments', 'visits', 'invoices',
    'invoice_items', 'invoice_payments', 'lab_tests', 'lab_orders', 'lab_results',
    'doctor_certificates', 'medicines', 'services', 'doctor_service_prices'];
  name text;
BEGIN
  FOREACH name IN ARRAY synced LOOP
    IF to_regclass('public.' || name) IS NOT NULL THEN
      EXECUTE format('DROP TRIGGER IF EXISTS sync_capture ON public.%I', name);
      EXECUTE format('CREATE TRIGGER sync_capture AFTER INSERT OR UPDATE OR DELETE ON public.%I '
                     'FOR EACH ROW EXECUTE FUNCTION sync.capture()', name);
    END IF;
  END LOOP;
END
$$;
