// The preparation page: a small local page on 127.0.0.1:8799 that shows the
// first unpacking of the payload, then moves itself to the hub's desk once
// the hub's port answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/answers.h"

namespace zorvin {

class serverCore;

inline constexpr const char* PREPARE_PAGE_HOST = "127.0.0.1";
inline constexpr int PREPARE_PAGE_PORT = 8799;
// The launcher always looks for a running hub on 127.0.0.1:8080, whatever
// "ZORVIN_HUB_PORT" says.
inline constexpr int LAUNCHER_HUB_PORT = 8080;
// Time for the server to be up before the window asks for the page.
inline constexpr std::chrono::milliseconds PREPARE_WINDOW_DELAY{200};
inline constexpr std::chrono::milliseconds PORT_WATCH_CONNECT_TIMEOUT{200};
inline constexpr std::chrono::milliseconds PORT_WATCH_RETRY{250};
// The page keeps being served this long after the hub answered.
inline constexpr std::chrono::seconds PREPARE_PAGE_LINGER{5};

inline constexpr const char* LABEL_UNPACKING =
    "نفكّ ملفات التشغيل المدمجة داخل التطبيق — لا يحتاج إنترنت، وتحدث هذه الخطوة مرة واحدة فقط.";
inline constexpr const char* LABEL_COPYING = "ننسخ ملفات Zorvin إلى هذا الجهاز";
inline constexpr const char* LABEL_READY = "العيادة جاهزة للفتح";

struct pageSnapshot {
  int64_t done = 0;
  int64_t total = 0;
  std::string label;
  std::string next;
  std::string failed;
};

// What the page needs from the rest of the hub.
struct pageParts {
  // Serves a stored asset by the desk's asset rule, given the decoded path.
  std::function<httpAnswer(std::string_view decodedPath)> asset;
  std::function<void(const std::string& url)> openStatusWindow;
  // The page's own port and the hub port that the watch waits for: fixed in
  // the program (8799 and 8080); only tests set others.
  int pagePort = PREPARE_PAGE_PORT;
  int hubPort = LAUNCHER_HUB_PORT;
};

class preparePage {
 public:
  ~preparePage();
  preparePage(const preparePage&) = delete;
  preparePage& operator=(const preparePage&) = delete;

  // The counts, as last reported, then the label rule: the copying label
  // replaces an empty one, itself, or one that begins with "نبدأ".
  void files(int64_t done, int64_t total);
  void note(const std::string& text);
  // The failure text, in the label as well; never cleared.
  void fail(const std::string& text);
  // The URL the page moves to, with the ready label.
  void ready(const std::string& url);
  // Starts the port watch: once the hub port answers, ready() with its desk,
  // and the listening socket is closed 5 s later.
  void watchPort();
  pageSnapshot snapshot() const;
  // "/progress": compact JSON, members in byte order, and a line feed.
  std::string progressDocument() const;

  // The page's own URL, "http://127.0.0.1:8799/".
  std::string url() const;

 private:
  friend std::shared_ptr<preparePage> startPreparePage(const pageParts& parts);
  explicit preparePage(pageParts parts);
  void runWatch();
  // Waits the time unless the page is being destroyed; false then.
  bool pause(std::chrono::milliseconds time);

  const pageParts parts_;
  mutable std::mutex mu_;
  pageSnapshot state_;
  std::unique_ptr<serverCore> server_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::thread watch_;
};

// Listens on 127.0.0.1:8799, serves the page from a thread of its own, waits
// 200 ms and opens the page in the status window. None when the port cannot
// be had: no window then.
std::shared_ptr<preparePage> startPreparePage(const pageParts& parts);

// The page's URL on the given port: "http://127.0.0.1:8799/" in the program.
std::string preparePageURL(int pagePort);

// The "/progress" document of the snapshot.
std::string progressJSON(const pageSnapshot& snapshot);

// The stored page itself.
std::string_view preparePageHTML();

}  // namespace zorvin
