/*
 * Runs an epoll set that the io_context waits on as one descriptor, and passes each event to its
 * watcher. open starts the first wait, and each completed wait hands out up to one batch and
 * starts the next, until a wait ends with an error. The batch and its position are members so that
 * forget, called from within hear, can still reach the news not yet handed out.
 */
#include "http/pipe_poller.h"

#include <unistd.h>

#include <cerrno>

namespace zorvin {

namespace asio = boost::asio;
using errorCode = boost::system::error_code;

namespace {

errorCode lastError() {
  return {errno, boost::system::system_category()};
}

}  // namespace

std::unique_ptr<pipePoller> pipePoller::open(asio::io_context& context, errorCode& error) {
  int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) {
    error = lastError();
    return nullptr;
  }
  asio::posix::stream_descriptor descriptor(context);
  descriptor.assign(set, error);
  if (error) {
    ::close(set);
    return nullptr;
  }
  std::unique_ptr<pipePoller> poller(new pipePoller(std::move(descriptor)));
  poller->awaitNews();
  return poller;
}

pipePoller::pipePoller(asio::posix::stream_descriptor set) : set_(std::move(set)) {}

errorCode pipePoller::watch(int socket, watcher& target) {
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  interest.data.ptr = &target;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, socket, &interest) != 0) return lastError();
  return {};
}

void pipePoller::forget(int socket, const watcher& target) {
  ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, socket, nullptr);
  // next_ is already past the event being handed out, so this covers just those to come;
  // handOutNews skips the nulled ones.
  for (int i = next_; i < taken_; ++i) {
    if (batch_[i].data.ptr == &target) batch_[i].data.ptr = nullptr;
  }
}

void pipePoller::awaitNews() {
  set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](errorCode error) {
    // A cancelled wait may complete after the poller is destroyed, so on an error no member is
    // touched.
    if (!error) handOutNews();
  });
}

void pipePoller::handOutNews() {
  // The zero timeout keeps the thread from blocking; a failure gives -1 and the loop does not run.
  taken_ = ::epoll_wait(set_.native_handle(), batch_.data(), BATCH, 0);
  for (next_ = 0; next_ < taken_;) {
    const epoll_event& event = batch_[next_++];
    if (event.data.ptr == nullptr) continue;
    // A failed socket is reported readable, writable and ended, so that a watcher waiting in
    // either direction wakes.
    bool failed = (event.events & (EPOLLERR | EPOLLHUP)) != 0;
    bool peerEnded = failed || (event.events & EPOLLRDHUP) != 0;
    static_cast<watcher*>(event.data.ptr)
        ->hear({.readable = peerEnded || (event.events & EPOLLIN) != 0,
                .writable = failed || (event.events & EPOLLOUT) != 0,
                .peerEnded = peerEnded});
  }
  next_ = taken_ = 0;
  // A full batch may have left news in the set: the wait then ends at once.
  awaitNews();
}

}  // namespace zorvin
