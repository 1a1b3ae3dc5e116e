// Fixtures of the database tests: a controlled process environment, a tree of
// fake PostgreSQL programs that record how they were run, and free ports.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/envlist.h"
#include "base/spawn.h"
#include "core/layout.h"
#include "support/env_guard.h"
#include "support/free_port.h"
#include "support/temp_tree.h"

extern char** environ;

namespace zorvin::testing {

// Replaces the process environment for the life of the object.
// The mode bits of a path, -1 when it cannot be queried.
inline int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A listening socket on a free port of 127.0.0.1, closed with the object.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A layout whose PostgreSQL programs are shell scripts. Each run appends its
// program name and arguments to the call list, keeps its environment, working
// directory and standard input, then runs the program's hook (shell code with
// "$@" and the call number $n) if the test wrote one.
class FakePostgres {
 public:
  FakePostgres() {
    for (const char* program : {"initdb", "pg_ctl", "psql", "postgres"}) {
      tree.file("pg/bin/" + std::string(program), script(), true);
    }
    tree.dir("fake");
    tree.dir("data");
    tree.dir("schema");
    l.root = tree.root();
    l.data = tree.path("data");
    l.pgBin = tree.path("pg/bin");
    l.pgLib = tree.path("pg/lib");
    l.pgShare = tree.path("pg/share");
    l.psql = l.pgBin + "/psql";
    l.initdb = l.pgBin + "/initdb";
    l.pgctl = l.pgBin + "/pg_ctl";
    l.postgres = l.pgBin + "/postgres";
    l.schema = tree.path("schema");
  }

  // Shell code that the program runs after recording its call.
  void hook(const std::string& program, const std::string& code) const {
    tree.file("fake/hook." + program, code);
  }

  // Every run so far: the program's name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> result;
    std::string text = readFile(tree.path("fake/calls"));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::vector<std::string> call;
      size_t field = start;
      for (;;) {
        size_t sep = text.find('\x1f', field);
        if (sep == std::string::npos || sep > end) {
          call.push_back(text.substr(field, end - field));
          break;
        }
        call.push_back(text.substr(field, sep - field));
        field = sep + 1;
      }
      result.push_back(call);
      start = end + 1;
    }
    return result;
  }

  // The environment entries, working directory and standard input of run n
  // (counted from 0).
  std::vector<std::string> envOf(size_t n) const {
    std::vector<std::string> entries;
    std::string text = readFile(tree.path("fake/env." + std::to_string(n)));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\0', start);
      entries.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return entries;
  }
  std::string cwdOf(size_t n) const { return readFile(tree.path("fake/cwd." + std::to_string(n))); }
  std::string stdinOf(size_t n) const {
    return readFile(tree.path("fake/stdin." + std::to_string(n)));
  }

  TempTree tree;
  layout l;

 private:
  std::string script() const {
    std::string d = tree.path("fake");
    return "#!/bin/sh\n"
           "d='" +
           d +
           "'\n"
           "n=$(cat \"$d/calls\" 2>/dev/null | wc -l)\n"
           "p=$(basename \"$0\")\n"
           "{ printf '%s' \"$p\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
           "printf '\\n'; } >>\"$d/calls\"\n"
           "env -0 >\"$d/env.$n\"\n"
           "printf '%s' \"$(pwd)\" >\"$d/cwd.$n\"\n"
           "cat >\"$d/stdin.$n\"\n"
           "if [ -f \"$d/hook.$p\" ]; then . \"$d/hook.$p\"; fi\n"
           "exit 0\n";
  }
};

// The real PostgreSQL 15 directory made by tests/support/make-pg-tree.
// Empty when the tree cannot be made.
inline std::string makePgTree(const std::string& dir) {
  return runCommand(Command{.program = ZORVIN_MAKE_PG_TREE, .args = {dir}}) ? dir : "";
}

}  // namespace zorvin::testing
