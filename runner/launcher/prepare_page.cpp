#include "launcher/prepare_page.h"

#include "base/json_writer.h"
#include "base/tcp.h"
#include "build_settings.h"
#include "launcher/beast.h"

namespace zorvin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view PROGRESS_PATH = "/progress";
constexpr std::string_view ASSETS_PREFIX = "/assets/";
// The labels that the copying label may replace are recognised by their first
// four letters, eight bytes of UTF-8.
constexpr size_t LABEL_PREFIX_BYTES = 8;
constexpr std::string_view LABEL_STARTING_PREFIX = "نبدأ";

#include "launcher/prepare_html.inc"

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request target's path with its escapes decoded; a malformed escape
// leaves the path as it came.
std::string decodedPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size() || hexValue(path[i + 1]) < 0 || hexValue(path[i + 2]) < 0) {
      return std::string(path);
    }
    decoded.push_back(static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2])));
    i += 2;
  }
  return decoded;
}

pageAnswer noStore(std::string contentType, std::string body) {
  return {.status = 200,
          .headers = {{"Content-Type", std::move(contentType)}, {"Cache-Control", "no-store"}},
          .body = std::move(body)};
}

}  // namespace

// The listening socket and the thread that serves it.
struct preparePage::server {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  ~server() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

namespace {

pageAnswer route(const preparePage& page, const pageParts& parts, std::string_view target) {
  std::string path = decodedPath(target);
  if (path == PROGRESS_PATH) {
    return noStore("application/json; charset=utf-8", page.progressDocument());
  }
  if (path.compare(0, ASSETS_PREFIX.size(), ASSETS_PREFIX) == 0) {
    // A build without the desk's stored folder has no asset to serve.
    if (!parts.asset) return {.status = 404, .headers = {}, .body = "404 page not found\n"};
    return parts.asset(path);
  }
  return noStore("text/html; charset=utf-8", std::string(preparePageHTML()));
}

// One connection: requests answered in turn until the peer closes or asks to.
asio::awaitable<void> serveConnection(tcp::socket socket, const preparePage& page,
                                      const pageParts& parts) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [readError, readBytes] =
        co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    pageAnswer answer = route(page, parts, request.target());
    http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                               request.version()};
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = std::move(answer.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [writeError, writtenBytes] =
        co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (writeError || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const preparePage& page,
                                 const pageParts& parts) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open()) co_return;
    if (error) continue;
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), page, parts),
                   asio::detached);
  }
}

}  // namespace

preparePage::preparePage(pageParts parts)
    : parts_(std::move(parts)), server_(std::make_unique<server>()) {
  state_.label = LABEL_UNPACKING;
}

preparePage::~preparePage() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopping_.notify_all();
  if (watch_.joinable()) watch_.join();
  server_.reset();
}

void preparePage::files(int64_t done, int64_t total) {
  std::lock_guard lock(mu_);
  state_.done = done;
  state_.total = total;
  std::string_view start = std::string_view(state_.label).substr(0, LABEL_PREFIX_BYTES);
  std::string_view copying = std::string_view(LABEL_COPYING).substr(0, LABEL_PREFIX_BYTES);
  if (state_.label.empty() || start == copying || start == LABEL_STARTING_PREFIX) {
    state_.label = LABEL_COPYING;
  }
}

void preparePage::note(const std::string& text) {
  std::lock_guard lock(mu_);
  state_.label = text;
}

void preparePage::fail(const std::string& text) {
  std::lock_guard lock(mu_);
  state_.failed = text;
  state_.label = text;
}

void preparePage::ready(const std::string& url) {
  std::lock_guard lock(mu_);
  state_.next = url;
  state_.label = LABEL_READY;
}

pageSnapshot preparePage::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string preparePage::progressDocument() const {
  pageSnapshot s = snapshot();
  nlohmann::json document = {{"done", s.done}, {"failed", s.failed}, {"label", s.label},
                             {"next", s.next}, {"total", s.total},   {"version", hubVersion}};
  return writeJSON(document) + "\n";
}

std::string preparePage::url() const {
  return "http://" + std::string(PREPARE_PAGE_HOST) + ":" +
         std::to_string(parts_.pagePortForTests) + "/";
}

void preparePage::watchPort() {
  std::lock_guard lock(mu_);
  if (watch_.joinable() || stopped_) return;
  watch_ = std::thread(&preparePage::runWatch, this);
}

bool preparePage::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mu_);
  return !stopping_.wait_for(lock, time, [&] { return stopped_; });
}

void preparePage::runWatch() {
  while (!tcpConnects(PREPARE_PAGE_HOST, parts_.hubPortForTests, PORT_WATCH_CONNECT_TIMEOUT)) {
    if (!pause(PORT_WATCH_RETRY)) return;
  }
  ready("http://127.0.0.1:" + std::to_string(parts_.hubPortForTests) + "/desk");
  if (!pause(PREPARE_PAGE_LINGER)) return;
  asio::post(server_->io, [this] {
    boost::system::error_code ignored;
    server_->acceptor.close(ignored);
  });
}

std::shared_ptr<preparePage> startPreparePage(const pageParts& parts) {
  std::shared_ptr<preparePage> page(new preparePage(parts));
  preparePage::server& s = *page->server_;
  boost::system::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address(PREPARE_PAGE_HOST),
                         static_cast<unsigned short>(parts.pagePortForTests));
  s.acceptor.open(endpoint.protocol(), error);
  if (!error) s.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) s.acceptor.bind(endpoint, error);
  if (!error) s.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return nullptr;
  asio::co_spawn(s.io, acceptLoop(s.acceptor, *page, page->parts_), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
  std::this_thread::sleep_for(PREPARE_WINDOW_DELAY);
  if (parts.openStatusWindow) parts.openStatusWindow(page->url());
  return page;
}

std::string_view preparePageHTML() {
  return PREPARE_HTML;
}

}  // namespace zorvin
