// The front door: the one HTTP handler on the hub port. It answers the desk's
// own paths and passes everything else to the API backend, the web frontend
// or PostgREST; the server under it listens on every interface and serves on
// a small pool of threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/answer_record.h"
#include "core/desk.h"
#include "http/idle_upstreams.h"

namespace zorvin {

// The most threads the front door serves on.
inline constexpr int FRONT_DOOR_MAX_THREADS = 4;

struct frontDoorOptions {
  // Installs the offered update; started on a task of its own with the desk
  // when "/desk/update" is accepted. Empty: the request is accepted and
  // nothing runs.
  std::function<void(desk&)> applyUpdate;
  // The backups' document; its list only when the caller is on this
  // computer. Empty: "/desk/backups" answers 404.
  std::function<std::string(bool thisComputer)> backupStatus;
  // Starts a backup on a task of its own (202), or answers 409 when one or a
  // restore runs. Empty: 404.
  std::function<bool()> backUpNow;
  // Starts restoring the named backup: the answer's status (202 started,
  // 404 no such backup, 409 a backup or restore runs). Empty: 404.
  std::function<int(const std::string& name, desk&)> restore;
  // Run by a desk stop's delayed kill just before the process ends: ends
  // what the hub runs that is no tracked child (the database server).
  std::function<void()> beforeExit;
  // Idle keep-alive connections kept per upstream and serving thread.
  std::size_t upstreamIdleConnections = UPSTREAM_IDLE_CONNECTIONS;
  // Passes requests to a service only while its port's listener is checked
  // as the hub's own child (core/listener_check.h); 503 otherwise.
  bool checkedListenersOnly = false;
  // Where each service's answers to the requests passed to it are noted,
  // for its supervision; null: nowhere.
  std::shared_ptr<upstreamAnswers> answers;
};

class frontDoor;

// The front door to the three upstream base URLs ("http://127.0.0.1:<port>")
// with the shared desk, which it and its update task keep alive.
std::shared_ptr<frontDoor> newFrontDoor(const std::string& apiURL, const std::string& webURL,
                                        const std::string& restURL, std::shared_ptr<desk> d,
                                        frontDoorOptions options = {});

// One thread per processor this process may run on, at most
// FRONT_DOOR_MAX_THREADS.
int defaultServeThreads();

class serverCore;

class frontDoorServer {
 public:
  // Listens on every interface, IPv6 and IPv4, at the port (0 picks a free
  // one). Error:
  // "listen :<port>: <the system's error text>", followed by
  // " (port <port> is held by another program: <who>)" when a listener holds it.
  static Result<std::unique_ptr<frontDoorServer>> listen(int port,
                                                         int threads = defaultServeThreads());
  ~frontDoorServer();

  // Serves the front door in the background and returns at once. A serving
  // error other than the server being closed becomes one line on the log.
  void serve(std::shared_ptr<frontDoor> door);
  // Closes the listener and every open connection at once, cutting requests
  // in progress; returns when the serving threads have ended.
  void close();
  // The port it listens on.
  int port() const;

 private:
  explicit frontDoorServer(std::unique_ptr<serverCore> core);
  std::unique_ptr<serverCore> core_;
};

}  // namespace zorvin
