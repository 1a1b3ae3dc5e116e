// The WebSocket side of bench/frontdoor and bench/load: an echo server, and a
// load client that keeps N connections each sending one message and waiting
// for its echo.
//   ws_echo server <port> <threads>
//   ws_echo client <port> <path> <connections> <seconds> <message bytes> <threads>
// The client prints "<messages per second> <p50 µs> <p99 µs> <messages>
// <failed connections>": a connection fails when it cannot be opened, breaks
// before the time is up, or is still waiting for an echo a grace period after
// it; the reason goes to standard error.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {

// Owns the socket in its coroutine frame, so returning closes the connection. The loop has no exit
// of its own: a close or a broken connection makes a read or write throw, and the empty catch
// takes that as the normal end.
asio::awaitable<void> echo(tcp::socket socket) {
  try {
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::use_awaitable);
      // Answers with the type of the message just read, text or binary; it must be set before the
      // write starts.
      ws.binary(!ws.got_text());
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
      // async_read appends to the buffer, so without this the next echo would carry the earlier
      // messages too.
      buffer.consume(buffer.size());
    }
  } catch (const std::exception&) {
  }
}

// Runs on the first context but accepts each socket straight into its target context, so that all
// later work of the connection stays on that context's thread. With 3 contexts, connections 0, 1,
// 2, 3 go to contexts 0, 1, 2, 0.
asio::awaitable<void> listen(tcp::acceptor& acceptor, std::vector<asio::io_context*> contexts) {
  for (std::size_t next = 0;; ++next) {
    auto& target = *contexts[next % contexts.size()];
    tcp::socket socket = co_await acceptor.async_accept(target, asio::use_awaitable);
    asio::co_spawn(target, echo(std::move(socket)), asio::detached);
  }
}

int serve(int port, int threads) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> pointers;
  for (int i = 0; i < threads; ++i) {
    // The hint of 1 tells Asio that a single thread runs this context. That also means that a
    // connection's handlers never overlap, so they need no strand.
    contexts.push_back(std::make_unique<asio::io_context>(1));
    pointers.push_back(contexts.back().get());
  }
  tcp::acceptor acceptor(*contexts[0],
                         {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::co_spawn(*contexts[0], listen(acceptor, pointers), asio::detached);
  std::vector<std::thread> running;
  for (auto& context : contexts) {
    running.emplace_back([&context] {
      // A context other than the first has no work until a connection is handed to it; without the
      // guard its run() would return at once and the thread would end.
      auto guard = asio::make_work_guard(*context);
      context->run();
    });
  }
  for (auto& thread : running) thread.join();
  return 0;
}

// How long past the end a connection may wait for its last echo.
constexpr auto STALL_GRACE = std::chrono::seconds(5);

// Shared by the connections on all client threads and the watchdog; every field is read and
// written under the mutex. `ended` counts each connection that has reported, failed ones included,
// and the latencies are in microseconds.
struct results {
  std::mutex mutex;
  std::condition_variable allEnded;
  std::vector<long> latencies;
  int ended = 0;
  int failed = 0;
  bool stopped = false;  // the stalled ones are counted; the rest are left
};

asio::awaitable<void> talk(int port, std::string path, std::size_t size,
                           clock_type::time_point deadline, results& out) {
  // Gathered privately and merged once at the end, so that the shared lock is not taken between
  // timed messages.
  std::vector<long> mine;
  bool failed = false;
  try {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
        asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    co_await ws.async_handshake("127.0.0.1", path, asio::use_awaitable);
    ws.binary(true);
    std::string message(size, 'm');
    beast::flat_buffer buffer;
    // The deadline is checked only between messages: an echo still under way when it passes is
    // awaited and counted.
    while (clock_type::now() < deadline) {
      auto start = clock_type::now();
      co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
      co_await ws.async_read(buffer, asio::use_awaitable);
      buffer.consume(buffer.size());
      mine.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start).count());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "connection: %s\n", error.what());
    failed = true;
  }
  std::lock_guard lock(out.mutex);
  // Once stopped is set, the watchdog has already counted this connection as failed; adding it
  // here would count it twice.
  if (out.stopped) co_return;
  out.latencies.insert(out.latencies.end(), mine.begin(), mine.end());
  out.failed += failed ? 1 : 0;
  ++out.ended;
  out.allEnded.notify_all();
}

// Stops the clients that still wait for an echo STALL_GRACE after the end.
void stopStalled(results& out, int connections, clock_type::time_point deadline,
                 std::vector<std::unique_ptr<asio::io_context>>& contexts) {
  // The wait releases the mutex while it sleeps, so connections can report meanwhile. Afterwards
  // the lock is held through the count and the stop, so `ended` cannot change in between.
  std::unique_lock lock(out.mutex);
  bool allEnded = out.allEnded.wait_until(lock, deadline + STALL_GRACE,
                                          [&] { return out.ended == connections; });
  if (allEnded) return;
  std::fprintf(stderr, "connection: no echo %lld s after the end\n",
               static_cast<long long>(STALL_GRACE.count()));
  // With 100 connections of which 97 have ended, this adds 3.
  out.failed += connections - out.ended;
  out.stopped = true;
  // Makes each run() return although reads are still pending; otherwise the joins in load would
  // wait for the stalled echoes.
  for (auto& context : contexts) context->stop();
}

int load(int port, const std::string& path, int connections, int seconds, std::size_t size,
         int threads) {
  results out;
  // Set before any connection opens, so connecting and the handshake use up part of the requested
  // seconds.
  auto deadline = clock_type::now() + std::chrono::seconds(seconds);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  // Spawning before the threads start gives the contexts their work in advance, so no work guard
  // is needed: each run() returns when its last connection ends, or at once if it got none.
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(*contexts[i % threads], talk(port, path, size, deadline, out), asio::detached);
  }
  auto started = clock_type::now();
  std::vector<std::thread> running;
  for (auto& context : contexts) running.emplace_back([&context] { context->run(); });
  std::thread watchdog(stopStalled, std::ref(out), connections, deadline, std::ref(contexts));
  for (auto& thread : running) thread.join();
  watchdog.join();
  // Covers the whole run, from before the connections open until the last thread ends, including
  // any wait past the deadline. A stalled echo stretches a 10 s run to about 15 s and lowers the
  // printed rate accordingly.
  double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
  std::lock_guard lock(out.mutex);
  auto& all = out.latencies;
  std::sort(all.begin(), all.end());
  // Indexes into the sorted list: 200 samples give positions 100 and 198, a single sample gives
  // position 0 for both.
  long p50 = all.empty() ? 0 : all[all.size() / 2];
  long p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
  std::printf("%.0f %ld %ld %zu %d\n", all.size() / elapsed, p50, p99, all.size(), out.failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's name is left out, so the sizes below count the mode word and its arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "server") return serve(std::stoi(args[1]), std::stoi(args[2]));
  if (args.size() == 7 && args[0] == "client") {
    return load(std::stoi(args[1]), args[2], std::stoi(args[3]), std::stoi(args[4]),
                std::stoul(args[5]), std::stoi(args[6]));
  }
  std::fprintf(stderr,
               "usage: ws_echo server <port> <threads> | client <port> <path> "
               "<connections> <seconds> <bytes> <threads>\n");
  return 2;
}
