/*
 * Translates the upgrade record between its struct and a JSON file, with one table giving the step
 * names for both directions. A read ends in an error, an empty optional when there is no file, or
 * a full record, so callers test both the result and the optional. A write replaces the whole
 * record: to change one field, read it, alter it and write it back.
 */
#include "db/upgrade_record.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/durable_file.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "db/private_file.h"

namespace zorvin {
namespace {

using json = nlohmann::json;

// These texts are stored on disk, so renaming one makes existing records unreadable. A step
// without a row would be written as an empty name, which the next read refuses.
constexpr std::array<std::pair<upgradeStep, std::string_view>, 5> STEP_NAMES{{
    {upgradeStep::building, "building"},
    {upgradeStep::exchanging, "exchanging"},
    {upgradeStep::upgraded, "upgraded"},
    {upgradeStep::undoing, "undoing"},
    {upgradeStep::waitingForSpace, "waiting_for_space"},
}};

std::optional<upgradeStep> stepNamed(std::string_view name) {
  for (const auto& [step, text] : STEP_NAMES) {
    if (text == name) return step;
  }
  return std::nullopt;
}

std::string recordPath(const std::string& dataDir) {
  return joinPath({dataDir, UPGRADE_RECORD_NAME});
}

}  // namespace

std::string_view stepName(upgradeStep step) {
  for (const auto& [each, text] : STEP_NAMES) {
    if (each == step) return text;
  }
  return "";
}

Result<std::optional<upgradeRecord>> readUpgradeRecord(const std::string& dataDir) {
  std::string path = recordPath(dataDir);
  // Only ENOENT means that there was no upgrade. Other failures go on to readFile, so that a
  // record out of reach is not taken for a missing one.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    return std::optional<upgradeRecord>();
  }
  auto text = readFile(path);
  if (!text) return text.error();
  // Broken text gives a discarded value instead of an exception; at() then throws on it, and the
  // catch below reports it like a missing key or a wrong type. Every key is required, so a field
  // added here would make older records fail.
  json document = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  try {
    auto step = stepNamed(document.at("step").get<std::string>());
    if (!step) return makeError(path + ": not an upgrade record");
    return std::optional<upgradeRecord>(upgradeRecord{
        .step = *step,
        .fromMajor = document.at("from_major").get<int>(),
        .toMajor = document.at("to_major").get<int>(),
        .oldPrograms = document.at("old_programs").get<std::string>(),
        .neededBytes = document.at("needed_bytes").get<std::uint64_t>(),
        .worker = document.at("worker").get<pid_t>(),
        .upgradedAt = document.at("upgraded_at").get<long long>(),
        .runningSince = document.at("running_since").get<long long>(),
        .analyzed = document.at("analyzed").get<bool>(),
    });
  } catch (const json::exception&) {
    return makeError(path + ": not an upgrade record");
  }
}

Status writeUpgradeRecord(const std::string& dataDir, const upgradeRecord& record) {
  json document = {
      {"step", std::string(stepName(record.step))},
      {"from_major", record.fromMajor},
      {"to_major", record.toMajor},
      {"old_programs", record.oldPrograms},
      {"needed_bytes", record.neededBytes},
      {"worker", record.worker},
      {"upgraded_at", record.upgradedAt},
      {"running_since", record.runningSince},
      {"analyzed", record.analyzed},
  };
  return writePrivateFile(recordPath(dataDir), writeJSON(document) + "\n");
}

Status removeUpgradeRecord(const std::string& dataDir) {
  std::string path = recordPath(dataDir);
  // The directory is synced even when the file was already gone, so a repeated call completes a
  // removal whose sync failed before.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return makeError(errnoText("unlink", path, errno));
  }
  return syncDirectory(dataDir);
}

}  // namespace zorvin
