#include "opsreport/send.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "build_settings.h"
#include "support/loopback_http.h"
#include "support/temp_tree.h"

namespace zorvin::opsreport {

using namespace std::chrono_literals;

namespace {

using zorvin::testing::LoopbackHTTP;
using zorvin::testing::readFile;
using zorvin::testing::TempTree;

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The event as the cloud API must see it; the texts are already JSON.
std::string eventJSON(const std::string& event, const std::string& message,
                      const std::string& detail) {
  return R"({"app_version":")" + std::string(hubVersion) + R"(","detail":")" + detail +
         R"(","event":")" + event + R"(","hostname":")" + hostName() +
         R"(","level":"error","message":")" + message + R"(","os":"darwin/amd64","source":"hub"})";
}

// A loopback port that refuses connections: bound, so nobody else takes it,
// but not listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~RefusingPort() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

class SendTest : public ::testing::Test {
 protected:
  std::string pendingPath() const { return tree_.path("pending-ops.jsonl"); }
  bool pendingExists() const { return std::filesystem::exists(pendingPath()); }

  TempTree tree_;
};

TEST_F(SendTest, OnlyAcceptedOrRefusedEventsCountAsDelivered) {
  const std::map<int, bool> keptByStatus = {{200, true},  {201, true},  {500, true},
                                            {202, false}, {400, false}, {422, false}};
  for (const auto& [status, kept] : keptByStatus) {
    SCOPED_TRACE("status " + std::to_string(status));
    std::filesystem::remove(pendingPath());
    LoopbackHTTP server(status);
    Send({.baseURL = server.url(), .message = "m", .pendingPath = pendingPath()});

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].head.starts_with("POST /ops/events HTTP/1.1\r\n")) << requests[0].head;
    EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
        << requests[0].head;
    EXPECT_EQ(requests[0].body, eventJSON("error", "m", ""));
    if (kept) {
      EXPECT_EQ(readFile(pendingPath()), requests[0].body + "\n");
    } else {
      EXPECT_FALSE(pendingExists());
    }
  }
}

// The answer's body is never read; only its status counts.
TEST_F(SendTest, AnswerBodyDoesNotChangeTheOutcome) {
  const std::string body(64 * 1024, 'b');
  {
    LoopbackHTTP accepting(202, body);
    Send({.baseURL = accepting.url(), .message = "m", .pendingPath = pendingPath()});
    EXPECT_EQ(accepting.requests().size(), 1u);
    EXPECT_FALSE(pendingExists());
  }
  LoopbackHTTP failing(500, body);
  Send({.baseURL = failing.url(), .message = "m", .pendingPath = pendingPath()});
  EXPECT_EQ(readFile(pendingPath()), eventJSON("error", "m", "") + "\n");
}

TEST_F(SendTest, EventsThatCannotBeSentAreKept) {
  RefusingPort refusing;
  const std::string unsendable[] = {refusing.url(), "http://[::1", "file:///tmp"};
  for (const auto& baseURL : unsendable) {
    SCOPED_TRACE(baseURL);
    std::filesystem::remove(pendingPath());
    Send({.baseURL = baseURL, .message = "m", .pendingPath = pendingPath()});
    EXPECT_EQ(readFile(pendingPath()), eventJSON("error", "m", "") + "\n");
  }
}

TEST_F(SendTest, ServerThatNeverAnswersIsGivenUpAfterTheDeadline) {
  LoopbackHTTP server(LoopbackHTTP::NEVER_ANSWER);
  auto started = std::chrono::steady_clock::now();
  Send({.baseURL = server.url(), .message = "m", .pendingPath = pendingPath()});
  auto took = std::chrono::steady_clock::now() - started;

  EXPECT_GE(took, SEND_DEADLINE - 500ms);
  EXPECT_LT(took, SEND_DEADLINE + 3s);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(readFile(pendingPath()), eventJSON("error", "m", "") + "\n");
}

TEST_F(SendTest, RedirectsThatKeepThePostAreFollowed) {
  for (int status : {307, 308}) {
    LoopbackHTTP receiver(202);
    LoopbackHTTP redirector(status, "moved", "Location: " + receiver.url() + "/v2/events\r\n");
    Send({.baseURL = redirector.url(), .message = "m", .pendingPath = pendingPath()});
    ASSERT_EQ(receiver.requests().size(), 1u) << status;
    EXPECT_EQ(receiver.requests()[0].head.rfind("POST /v2/events HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(receiver.requests()[0].body, redirector.requests()[0].body);
    EXPECT_FALSE(pendingExists()) << status;
  }
}

TEST_F(SendTest, OtherRedirectsEndlessOnesAndOtherSchemesAreKept) {
  LoopbackHTTP receiver(202);
  for (int status : {301, 302, 303}) {
    LoopbackHTTP redirector(status, "", "Location: " + receiver.url() + "/ops/events\r\n");
    Send({.baseURL = redirector.url(), .message = "m", .pendingPath = pendingPath()});
  }
  EXPECT_EQ(receiver.requests().size(), 0u);
  // A redirect to itself is followed three times, then given up.
  LoopbackHTTP loop(307, "", "Location: /ops/events\r\n");
  Send({.baseURL = loop.url(), .message = "m", .pendingPath = pendingPath()});
  EXPECT_EQ(loop.requests().size(), 4u);
  LoopbackHTTP elsewhere(308, "", "Location: file:///etc/passwd\r\n");
  Send({.baseURL = elsewhere.url(), .message = "m", .pendingPath = pendingPath()});
  EXPECT_EQ(elsewhere.requests().size(), 1u);
  std::istringstream kept(readFile(pendingPath()));
  std::string line;
  int lines = 0;
  while (std::getline(kept, line)) ++lines;
  EXPECT_EQ(lines, 5);
}

TEST_F(SendTest, TheDeadlineCoversEveryRedirect) {
  LoopbackHTTP silent(LoopbackHTTP::NEVER_ANSWER);
  LoopbackHTTP redirector(307, "", "Location: " + silent.url() + "/ops/events\r\n");
  auto started = std::chrono::steady_clock::now();
  Send({.baseURL = redirector.url(), .message = "m", .pendingPath = pendingPath()});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, SEND_DEADLINE + 3s);
  EXPECT_EQ(silent.requests().size(), 1u);
  EXPECT_TRUE(pendingExists());
}

TEST_F(SendTest, TrailingSlashesOfTheBaseURLGiveOneSlash) {
  const std::map<std::string, std::string> targetBySuffix = {{"/", "/ops/events"},
                                                             {"///", "/ops/events"},
                                                             {"/cloud/", "/cloud/ops/events"},
                                                             {"/cloud//", "/cloud/ops/events"}};
  for (const auto& [suffix, target] : targetBySuffix) {
    SCOPED_TRACE(suffix);
    LoopbackHTTP server(202);
    Send({.baseURL = server.url() + suffix, .pendingPath = pendingPath()});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].head.starts_with("POST " + target + " HTTP/1.1\r\n"))
        << requests[0].head;
  }
}

TEST_F(SendTest, EmptyPendingPathKeepsNothing) {
  LoopbackHTTP server(500);
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(tree_.root());
  Send({.baseURL = server.url(), .message = "m"});
  std::filesystem::current_path(before);

  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(tree_.root()));
}

TEST_F(SendTest, PendingFileIsOwnerOnlyAndOnlyAppended) {
  RefusingPort refusing;
  Send({.baseURL = refusing.url(), .message = "first", .pendingPath = pendingPath()});
  Send({.baseURL = refusing.url(), .message = "second", .pendingPath = pendingPath()});

  EXPECT_EQ(readFile(pendingPath()),
            eventJSON("error", "first", "") + "\n" + eventJSON("error", "second", "") + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(pendingPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct BodyCase {
  const char* name;
  sendRequest request;
  std::string body;
};

class SendBodyTest : public ::testing::TestWithParam<BodyCase> {};

const std::string arabicBa = "\xd8\xa8";  // two bytes
const std::string replacement = "\xef\xbf\xbd";

TEST_P(SendBodyTest, BodyIsTheExactEvent) {
  LoopbackHTTP server(202);
  sendRequest request = GetParam().request;
  request.baseURL = server.url();
  Send(request);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendBodyTest,
    ::testing::Values(
        BodyCase{"Defaults", {}, eventJSON("error", "clinic error", "")},
        BodyCase{"MessageOfWhiteSpace",
                 {.message = "  \t\n \xc2\xa0\xe3\x80\x80 "},
                 eventJSON("error", "clinic error", "")},
        BodyCase{"GivenFields",
                 {.appVersion = "1.2.3", .event = "launcher_failed", .message = " \tboom\n"},
                 R"({"app_version":"1.2.3","detail":"","event":"launcher_failed","hostname":")" +
                     hostName() +
                     R"(","level":"error","message":"boom","os":"darwin/amd64","source":"hub"})"},
        // Trimmed to 600 bytes, then cut inside the Arabic letter at byte 500.
        BodyCase{"MessageCutInsideALetter",
                 {.message = "  " + std::string(499, 'a') + arabicBa + std::string(99, 'c') + " "},
                 eventJSON("error", std::string(499, 'a') + replacement, "")},
        BodyCase{"DetailEscapedAndScrubbed",
                 {.detail = "start <&> \"done\"\nDB_PASSWORD=hunter2\npostgres://u:pw@h/db\n\xff"},
                 eventJSON("error", "clinic error",
                           R"(start \u003c\u0026\u003e \"done\"\npostgres://u:***@h/db\n)" +
                               replacement)},
        BodyCase{"DetailOfExactlyTheLimit",
                 {.detail = arabicBa + std::string(DETAIL_LIMIT_BYTES - 2, 'x')},
                 eventJSON("error", "clinic error",
                           arabicBa + std::string(DETAIL_LIMIT_BYTES - 2, 'x'))},
        BodyCase{"DetailCutToItsLastBytes",
                 {.detail = "password=1\n" + arabicBa + std::string(DETAIL_LIMIT_BYTES - 1, 'x')},
                 eventJSON("error", "clinic error",
                           replacement + std::string(DETAIL_LIMIT_BYTES - 1, 'x'))}),
    [](const auto& info) { return info.param.name; });

// Each writer appends its events while the other does; lines longer than a
// pipe buffer show that a whole event goes out in one write. Together they
// stay within the file's limit.
TEST_F(SendTest, TwoProcessesAppendingLeaveWholeLines) {
  constexpr int EVENTS_PER_WRITER = 200;
  const std::string detail(8000, 'd');
  RefusingPort refusing;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      ::close(go[1]);
      char ignored;
      [[maybe_unused]] ssize_t n = ::read(go[0], &ignored, 1);  // released by the close
      for (int i = 0; i < EVENTS_PER_WRITER; ++i) {
        Send({.baseURL = refusing.url(),
              .message = std::to_string(w) + "/" + std::to_string(i),
              .detail = detail,
              .pendingPath = pendingPath()});
      }
      ::_exit(0);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t writer : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::istringstream lines(readFile(pendingPath()));
  std::set<std::string> messages;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << "line " << count;
    EXPECT_EQ(event["detail"], detail);
    messages.insert(event["message"].get<std::string>());
  }
  EXPECT_EQ(count, 2 * EVENTS_PER_WRITER);
  EXPECT_EQ(messages.size(), 2u * EVENTS_PER_WRITER);
  EXPECT_TRUE(messages.contains("0/199") && messages.contains("1/0"));
}

}  // namespace
}  // namespace zorvin::opsreport
