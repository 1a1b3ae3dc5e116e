#include "launcher/prepare_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/tcp.h"
#include "build_settings.h"
#include "loopback.h"
#include "support/free_port.h"

namespace zorvin {

using namespace std::chrono_literals;

namespace {

using testing::httpGet;

// Starts a page on free ports, recording the windows it opens.
struct pageFixture {
  // The ports and hooks must be set before startPreparePage, which opens the window itself. page
  // stays null if the start fails, so the tests check it first.
  pageFixture() {
    parts.pagePort = testing::freeTCPPort();
    parts.hubPort = testing::freeTCPPort();
    parts.openStatusWindow = [this](const std::string& url) {
      std::lock_guard lock(mu);
      windows.push_back(url);
    };
    // Echoes the path it receives, so a test can see the form in which the page passes it on.
    parts.asset = [](std::string_view path) {
      return httpAnswer{.status = 200,
                        .headers = {{"Content-Type", "image/png"}},
                        .body = "asset for " + std::string(path)};
    };
    page = startPreparePage(parts);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(parts.pagePort) + path;
  }
  pageParts parts;
  std::mutex mu;
  std::vector<std::string> windows;
  // Declared last, so this reference is dropped before mu and windows, which the window hook uses.
  std::shared_ptr<preparePage> page;
};

TEST(PreparePage, LabelRule) {
  pageFixture f;
  ASSERT_TRUE(f.page);
  // The initial unpacking label stays while files are reported.
  f.page->files(3, 10);
  EXPECT_EQ(f.page->snapshot().label, LABEL_UNPACKING);
  // files() replaces a label that is empty or begins with one of two Arabic words. The row that
  // has the second word in mid-sentence keeps its text, so the match is on the beginning, and the
  // row cut one letter short of the first word stays as well.
  struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"", LABEL_COPYING},
      {LABEL_COPYING, LABEL_COPYING},
      {"ننسخ شيئاً آخر", LABEL_COPYING},
      {"نبدأ من جديد", LABEL_COPYING},
      {"اكتملت الملفات. نبدأ تشغيل العيادة.", "اكتملت الملفات. نبدأ تشغيل العيادة."},
      {"ننس", "ننس"},
      {"anything else", "anything else"},
  };
  for (const auto& c : cases) {
    f.page->note(c.before);
    f.page->files(50, 60);
    EXPECT_EQ(f.page->snapshot().label, c.after) << c.before;
  }
  // The last report wins, even a lower one.
  f.page->files(60, 60);
  f.page->files(50, 60);
  EXPECT_EQ(f.page->snapshot().done, 50);
  f.page->ready("http://127.0.0.1:8080/desk");
  EXPECT_EQ(f.page->snapshot().label, LABEL_READY);
  f.page->fail("تعذّر <x> & y");
  // After a failure the counts still move, but the label keeps the failure text. The address set
  // by ready() is kept too.
  f.page->files(60, 60);
  pageSnapshot s = f.page->snapshot();
  EXPECT_EQ(s.label, "تعذّر <x> & y");
  EXPECT_EQ(s.failed, "تعذّر <x> & y");
  EXPECT_EQ(s.next, "http://127.0.0.1:8080/desk");
  EXPECT_EQ(f.page->progressDocument(),
            std::string("{\"done\":60,\"failed\":\"تعذّر \\u003cx\\u003e \\u0026 y\",") +
                "\"label\":\"تعذّر \\u003cx\\u003e \\u0026 y\"," +
                "\"next\":\"http://127.0.0.1:8080/desk\",\"total\":60,\"version\":\"" + hubVersion +
                "\"}\n");
}

TEST(PreparePage, ServesItsRoutesAndOpensItsWindow) {
  pageFixture f;
  ASSERT_TRUE(f.page);
  EXPECT_EQ(f.windows, std::vector<std::string>{f.url("/")});
  f.page->files(1234, 56789);

  auto progress = httpGet(f.url("/progress?x=1"));
  EXPECT_EQ(progress.status, 200);
  EXPECT_EQ(progress.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(progress.headers["cache-control"], "no-store");
  EXPECT_EQ(progress.body, f.page->progressDocument());
  // %70 is the letter p: the path is decoded before the route is chosen.
  EXPECT_EQ(httpGet(f.url("/%70rogress")).body, f.page->progressDocument());

  // Routes match exactly. A trailing slash, a capital letter or "/assets" without its slash gets
  // the page itself with status 200, not an error.
  for (const char* path : {"/", "/progress/", "/Progress", "/anything/else", "/assets"}) {
    auto page = httpGet(f.url(path));
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8") << path;
    EXPECT_EQ(page.headers["cache-control"], "no-store") << path;
    EXPECT_EQ(page.body, preparePageHTML()) << path;
  }
  // %2E is a dot, and the hook receives the decoded path.
  auto asset = httpGet(f.url("/assets/logo%2Epng"));
  EXPECT_EQ(asset.headers["content-type"], "image/png");
  EXPECT_EQ(asset.body, "asset for /assets/logo.png");
}

TEST(PreparePage, NoPageWhenThePortIsTaken) {
  int taken = testing::boundSocket(0, true);
  pageParts parts;
  parts.pagePort = testing::portOf(taken);
  bool opened = false;
  parts.openStatusWindow = [&](const std::string&) { opened = true; };
  EXPECT_EQ(startPreparePage(parts), nullptr);
  // A window would have nothing to show without a server, so none may be opened.
  EXPECT_FALSE(opened);
  ::close(taken);
}

TEST(PreparePage, PortWatchMovesToTheDeskThenStopsServing) {
  pageFixture f;
  ASSERT_TRUE(f.page);
  f.page->watchPort();
  // While the hub's port is closed, the watch must leave the address empty.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(f.page->snapshot().next, "");
  // A listening socket is enough: the kernel completes connections without an accept call, so no
  // server thread is needed.
  int hub = testing::boundSocket(f.parts.hubPort, true);
  ASSERT_GE(hub, 0);
  auto readyBy = std::chrono::steady_clock::now() + 2s;
  while (f.page->snapshot().next.empty() && std::chrono::steady_clock::now() < readyBy) {
    std::this_thread::sleep_for(20ms);
  }
  // Taken after the change was seen, so it can lag the real moment by a polling step of 20 ms or a
  // little more. The margins of 500 ms on both sides of the linger time absorb that.
  auto ready = std::chrono::steady_clock::now();
  EXPECT_EQ(f.page->snapshot().next,
            "http://127.0.0.1:" + std::to_string(f.parts.hubPort) + "/desk");
  EXPECT_EQ(f.page->snapshot().label, LABEL_READY);
  std::this_thread::sleep_until(ready + PREPARE_PAGE_LINGER - 500ms);
  EXPECT_TRUE(tcpConnects("127.0.0.1", f.parts.pagePort, 200ms));
  std::this_thread::sleep_until(ready + PREPARE_PAGE_LINGER + 500ms);
  EXPECT_FALSE(tcpConnects("127.0.0.1", f.parts.pagePort, 200ms));
  ::close(hub);
}

TEST(PreparePage, StoredPageCarriesItsTextsAndFaces) {
  std::string_view html = preparePageHTML();
  for (const char* text :
       {"<html lang=\"ar\" dir=\"rtl\">", "<title>Zorvin</title>", "/assets/icon.png",
        "/assets/logo.png", "إعداد المرة الأولى", "نجهّز Zorvin على هذا الجهاز.",
        "فكّ الملفات المحلية", "فكّ ملفات Zorvin المدمجة", "تشغيل مركز العيادة", "تعذّر التشغيل",
        " ملف", "en-US", "350", "location.replace", "/assets/tajawal-900-la.woff2",
        "font-display: swap"}) {
    EXPECT_NE(html.find(text), std::string_view::npos) << text;
  }
  // Labels and failure texts can contain characters such as < and &, which innerHTML would read as
  // markup.
  EXPECT_EQ(html.find("innerHTML"), std::string_view::npos);
}

}  // namespace
}  // namespace zorvin
