// A private folder (0700, in the temporary directory) for the socket of a
// server that the hub runs for its own work only: pg_upgrade's servers, the
// old cluster backed up before an upgrade. A socket path in the data
// directory can be longer than a socket's name may be.
#pragma once

#include <string>

namespace zorvin {

class socketFolder {
 public:
  // Made at once; path() is empty when it could not be made.
  socketFolder();
  // Removed with whatever is left in it.
  ~socketFolder();
  socketFolder(const socketFolder&) = delete;
  socketFolder& operator=(const socketFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zorvin
