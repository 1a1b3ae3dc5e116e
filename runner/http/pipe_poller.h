// A serving thread's own readiness set for the sockets of its byte pipes.
// The io_context waits for the whole set as one descriptor; when it is ready,
// each socket's news goes to the socket's watcher. Sockets are watched
// edge-triggered: a watcher hears of a socket again only once something new
// happens on it, so a read shorter than its buffer tells that the socket has
// nothing more for now, without the extra read that finds it empty.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

namespace zorvin {

class pipePoller {
 public:
  // What happened on a watched socket since the watcher last heard of it.
  struct news {
    // Bytes, the peer's end or an error wait to be read.
    bool readable;
    // The send buffer has room again, or the socket failed.
    bool writable;
    // The peer's end or an error is behind the bytes: read on until a read
    // tells it, however short the reads before it.
    bool peerEnded;
  };

  class watcher {
   public:
    virtual void hear(news what) = 0;

   protected:
    ~watcher() = default;
  };

  // The set for a thread whose io_context is `context`; null, with the
  // error, when the system gives no set.
  static std::unique_ptr<pipePoller> open(boost::asio::io_context& context,
                                          boost::system::error_code& error);

  // Watches a socket until `forget`; the watcher hears nothing more after
  // it, not even news already taken from the set.
  boost::system::error_code watch(int socket, watcher& target);
  void forget(int socket, const watcher& target);

 private:
  static constexpr int BATCH = 64;

  explicit pipePoller(boost::asio::posix::stream_descriptor set);
  void awaitNews();
  void handOutNews();

  boost::asio::posix::stream_descriptor set_;
  // The batch being handed out, and where the handing out is.
  std::array<epoll_event, BATCH> batch_{};
  int next_ = 0;
  int taken_ = 0;
};

}  // namespace zorvin
