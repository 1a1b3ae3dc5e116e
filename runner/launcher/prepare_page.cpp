/*
 * Serves a local progress page and its JSON state while files are being unpacked. Progress reports
 * change one snapshot guarded by mu_, and requests to the progress path read a copy of it on the
 * server's thread. A second thread, started by watchPort, waits for the hub's port, publishes the
 * next URL through ready, lingers and then closes the server. startPreparePage sets server_ before
 * it hands the page out, because that thread uses it without a check.
 */
#include "launcher/prepare_page.h"

#include "base/json_writer.h"
#include "base/tcp.h"
#include "build_settings.h"
#include "http/http.h"
#include "http/request_url.h"
#include "http/server_core.h"

namespace zorvin {
namespace {

constexpr std::string_view PROGRESS_PATH = "/progress";
constexpr std::string_view ASSETS_PREFIX = "/assets/";
// One thread serves the page and its polls.
constexpr int PAGE_SERVER_THREADS = 1;
// The labels that the copying label may replace are recognised by their first
// four letters, eight bytes of UTF-8.
constexpr size_t LABEL_PREFIX_BYTES = 8;
constexpr std::string_view LABEL_STARTING_PREFIX = "نبدأ";

#include "launcher/prepare_html.inc"

httpAnswer noStore(std::string contentType, std::string body) {
  return {.status = 200,
          .headers = {{"Content-Type", std::move(contentType)}, {"Cache-Control", "no-store"}},
          .body = std::move(body)};
}

// Every method alike; the decoded path decides.
class pageHandler : public requestHandler {
 public:
  pageHandler(const preparePage& page, const pageParts& parts) : page_(page), parts_(parts) {}

  awaitable<bool> handle(clientConnection& client, requestParser& parser) override {
    requestFacts facts = factsOf(parser);
    auto url = parseRequestTarget(parser.get().target());
    // After a target that cannot be parsed, the 400 answer is sent with keep-alive turned off.
    if (!url) facts.keepAlive = false;
    httpAnswer answer = url ? route(url->path) : errorAnswer(400, "400 Bad Request");
    bool keep = co_await sendAnswer(client, parser, facts, answer);
    co_return keep;
  }

 private:
  httpAnswer route(const std::string& path) const {
    if (path == PROGRESS_PATH) {
      return noStore("application/json; charset=utf-8", page_.progressDocument());
    }
    if (path.compare(0, ASSETS_PREFIX.size(), ASSETS_PREFIX) == 0) {
      // A build without the desk's stored folder has no asset to serve.
      return parts_.asset ? parts_.asset(path) : errorAnswer(404, "404 page not found");
    }
    // Unknown paths get the page too, not a 404.
    return noStore("text/html; charset=utf-8", std::string(preparePageHTML()));
  }

  // References, not copies: the page must outlive the use of this handler.
  const preparePage& page_;
  const pageParts& parts_;
};

}  // namespace

preparePage::preparePage(pageParts parts) : parts_(std::move(parts)) {
  state_.label = LABEL_UNPACKING;
}

preparePage::~preparePage() {
  {
    // The flag changes under mu_, so the watch cannot test it, miss the notification and sleep on.
    // The lock ends before the join because runWatch takes mu_ itself in pause and ready.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopping_.notify_all();
  if (watch_.joinable()) watch_.join();
  if (server_) server_->close();
}

void preparePage::files(int64_t done, int64_t total) {
  std::lock_guard lock(mu_);
  state_.done = done;
  state_.total = total;
  // The prefix test leaves LABEL_UNPACKING in place, since its first letters differ from both
  // prefixes: counts alone do not replace it until note sets another label. A label shorter than
  // eight bytes is compared whole.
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
  // Copies under the lock, so the JSON is built without holding up the reports.
  std::lock_guard lock(mu_);
  return state_;
}

std::string preparePage::progressDocument() const {
  return progressJSON(snapshot());
}

std::string progressJSON(const pageSnapshot& s) {
  nlohmann::json document = {{"done", s.done}, {"failed", s.failed}, {"label", s.label},
                             {"next", s.next}, {"total", s.total},   {"version", hubVersion}};
  return writeJSON(document) + "\n";
}

std::string preparePage::url() const {
  return "http://" + std::string(PREPARE_PAGE_HOST) + ":" + std::to_string(parts_.pagePort) + "/";
}

void preparePage::watchPort() {
  std::lock_guard lock(mu_);
  // A thread that has finished stays joinable until joined, so a second call starts nothing even
  // after the watch has ended.
  if (watch_.joinable() || stopped_) return;
  watch_ = std::thread(&preparePage::runWatch, this);
}

bool preparePage::pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mu_);
  // The predicate keeps a spurious wake-up from shortening the wait, and makes a pause that begins
  // after the stop return false at once.
  return !stopping_.wait_for(lock, time, [&] { return stopped_; });
}

void preparePage::runWatch() {
  // A try that times out costs 200 ms plus the 250 ms pause, so the next begins about 450 ms
  // later.
  while (!tcpConnects(PREPARE_PAGE_HOST, parts_.hubPort, PORT_WATCH_CONNECT_TIMEOUT)) {
    if (!pause(PORT_WATCH_RETRY)) return;
  }
  ready("http://127.0.0.1:" + std::to_string(parts_.hubPort) + "/desk");
  if (!pause(PREPARE_PAGE_LINGER)) return;
  server_->close();
}

std::shared_ptr<preparePage> startPreparePage(const pageParts& parts) {
  // Listening comes first, so a port that cannot be had leaves no page to undo.
  auto server = serverCore::listen(PREPARE_PAGE_HOST, parts.pagePort, PAGE_SERVER_THREADS);
  if (!server) return nullptr;
  std::shared_ptr<preparePage> page(new preparePage(parts));
  page->server_ = std::move(*server);
  // The handler gets the page's own parts_, since the parts parameter may be gone while requests
  // still arrive.
  page->server_->start(std::make_shared<pageHandler>(*page, page->parts_));
  std::this_thread::sleep_for(PREPARE_WINDOW_DELAY);
  if (parts.openStatusWindow) parts.openStatusWindow(page->url());
  return page;
}

std::string_view preparePageHTML() {
  return PREPARE_HTML;
}

}  // namespace zorvin
