// The clinic database: the application's full schema script on a first start,
// and its migration files, in a fixed order, on every start.
#pragma once

#include <array>
#include <string_view>

#include "base/result.h"
#include "core/layout.h"

namespace zorvin {

// The migration files, applied in this order; the sync files come last.
inline constexpr std::array<std::string_view, 15> MIGRATIONS = {
    "002_hub.sql",
    "005_invoice_payments.sql",
    "006_medlab.sql",
    "007_doctor_certificates.sql",
    "008_doctor_approval.sql",
    "009_korel_skip_doctor_approval.sql",
    "010_patient_archive.sql",
    "011_staff_not_signup.sql",
    "012_clinic_only.sql",
    "013_medicine_library.sql",
    "014_invoice_item_services.sql",
    "015_doctor_service_prices.sql",
    "017_presence.sql",
    "003_sync.sql",
    "004_sync_capture.sql",
};

// Runs "apply.sh" of the layout's schema directory with bash when the table
// public.clinics is missing, then every listed migration file that exists.
// Errors: dbSecret's, "schema: %w", "<file name>: %w".
Status ensureSchema(int port, const layout& l);

}  // namespace zorvin
