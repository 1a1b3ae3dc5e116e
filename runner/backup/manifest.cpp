/*
 * Turns a manifest into JSON text and back; the two functions must agree on member names and
 * types, since a manifest that does not parse makes listBackups skip its folder.
 */
#include "backup/manifest.h"

#include <nlohmann/json.hpp>

namespace zorvin {

std::string manifestText(const backupManifest& manifest) {
  nlohmann::json parts = nlohmann::json::array();
  for (const backupPart& part : manifest.parts) {
    // The mode is written as a plain number, so 0600 appears as 384 in decimal.
    parts.push_back(
        {{"path", part.path}, {"size", part.size}, {"sha256", part.sha256}, {"mode", part.mode}});
  }
  nlohmann::json doc = {{"hub_version", manifest.hubVersion},
                        {"postgres_version", manifest.postgresVersion},
                        {"time", manifest.taken},
                        {"reason", manifest.reason},
                        {"parts", parts},
                        {"tables", manifest.tables}};
  return doc.dump(2) + "\n";
}

// Each member is required: a missing one or a wrong type throws inside the library and becomes the
// error. Unknown members are ignored, so adding one to the text is harmless here, while requiring
// a new one rejects manifests already written.
Result<backupManifest> parseManifest(std::string_view text) {
  try {
    auto doc = nlohmann::json::parse(text);
    backupManifest manifest;
    manifest.hubVersion = doc.at("hub_version").get<std::string>();
    manifest.postgresVersion = doc.at("postgres_version").get<std::string>();
    manifest.taken = doc.at("time").get<std::time_t>();
    manifest.reason = doc.at("reason").get<std::string>();
    for (const auto& part : doc.at("parts")) {
      manifest.parts.push_back({part.at("path").get<std::string>(),
                                part.at("size").get<std::uint64_t>(),
                                part.at("sha256").get<std::string>(),
                                part.at("mode").get<mode_t>()});
    }
    manifest.tables = doc.at("tables").get<std::map<std::string, std::uint64_t>>();
    return manifest;
  } catch (const nlohmann::json::exception& e) {
    return makeError(std::string("manifest: ") + e.what());
  }
}

}  // namespace zorvin
