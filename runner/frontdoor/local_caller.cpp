/*
 * Screens a connection by its recorded peer address first, so a remote caller costs no socket
 * lookup, then by the owner of the socket at its other end.
 */
#include "frontdoor/local_caller.h"

#include <cstring>

#include "base/socket_owner.h"
#include "frontdoor/routing.h"

namespace zorvin {
namespace {

sockaddr_storage storageOf(const tcp::endpoint& endpoint) {
  sockaddr_storage storage{};
  // An IPv4 endpoint fills only the first 16 bytes; the rest stays zero.
  std::memcpy(&storage, endpoint.data(), std::min<std::size_t>(endpoint.size(), sizeof storage));
  return storage;
}

}  // namespace

bool callerIsOwnUserHere(const clientConnection& client) {
  if (!isLocalCaller(client.remoteAddress)) return false;
  errorCode remoteError;
  errorCode localError;
  auto remote = client.socket.remote_endpoint(remoteError);
  auto local = client.socket.local_endpoint(localError);
  // Without both endpoints the owner cannot be looked up, so the caller is refused.
  if (remoteError || localError) return false;
  return peerIsOwnUser(storageOf(remote), storageOf(local));
}

}  // namespace zorvin
