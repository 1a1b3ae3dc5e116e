#include "db/verifier_record.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_writer.h"
#include "db/private_file.h"

namespace zorvin {
namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

nlohmann::json identityJSON(const fileIdentity& identity) {
  return {{"device", identity.device},
          {"inode", identity.inode},
          {"size", identity.size},
          {"modified_ns", identity.modifiedNs},
          {"changed_ns", identity.changedNs}};
}

fileIdentity identityFrom(const nlohmann::json& json) {
  return {.device = json.at("device").get<std::uint64_t>(),
          .inode = json.at("inode").get<std::uint64_t>(),
          .size = json.at("size").get<std::int64_t>(),
          .modifiedNs = json.at("modified_ns").get<std::int64_t>(),
          .changedNs = json.at("changed_ns").get<std::int64_t>()};
}

}  // namespace

std::optional<fileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileIdentity{.device = st.st_dev,
                      .inode = st.st_ino,
                      .size = st.st_size,
#ifdef __APPLE__
                      .modifiedNs = nanoseconds(st.st_mtimespec),
                      .changedNs = nanoseconds(st.st_ctimespec)};
#else
                      .modifiedNs = nanoseconds(st.st_mtim),
                      .changedNs = nanoseconds(st.st_ctim)};
#endif
}

std::optional<verifierRecord> readVerifierRecord(const std::string& path) {
  auto content = readFile(path);
  if (!content) return std::nullopt;
  try {
    auto document = nlohmann::json::parse(*content);
    return verifierRecord{
        .secretFile = identityFrom(document.at("secret_file")),
        .verifiers = document.at("verifiers").get<std::map<std::string, std::string>>()};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Status writeVerifierRecord(const std::string& path, const verifierRecord& record) {
  nlohmann::json document = {{"secret_file", identityJSON(record.secretFile)},
                             {"verifiers", record.verifiers}};
  return writePrivateFile(path, writeJSON(document));
}

bool recordVouches(const std::optional<verifierRecord>& record,
                   const std::optional<fileIdentity>& secretFile, const std::string& role,
                   const std::string& stored) {
  if (!record || !secretFile || record->secretFile != *secretFile || stored.empty()) return false;
  auto known = record->verifiers.find(role);
  return known != record->verifiers.end() && known->second == stored;
}

}  // namespace zorvin
