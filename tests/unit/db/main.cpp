// The database tests start real PostgreSQL programs, which refuse to run as
// root: as root, the tests first become the unprivileged user "zorvin", so
// that their temporary trees and clusters belong to that user.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "db/crypto.h"

namespace {

constexpr const char* TEST_USER = "zorvin";

bool dropRoot() {
  if (::geteuid() != 0) return true;
  const passwd* user = ::getpwnam(TEST_USER);
  if (user == nullptr) {
    std::fprintf(stderr, "unit_db: user %s is missing (run tools/install-deps)\n", TEST_USER);
    return false;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 || ::setuid(user->pw_uid) != 0) {
    std::perror("unit_db: cannot become the test user");
    return false;
  }
  ::setenv("HOME", user->pw_dir, 1);
  ::setenv("USER", TEST_USER, 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!dropRoot()) return 1;
  // As the program does, before any test uses OpenSSL.
  zorvin::setUpOpenSSL();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
