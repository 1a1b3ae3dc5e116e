/*
 * Checks how answers are built for assets, the desk page, errors and redirects, and how a content
 * type is guessed from bytes. The asset tests run the same rule over two sources: a small map
 * handed in through a lookup function, which makes exact bodies checkable, and the files embedded
 * in the program. The answers are plain values with a status, headers and a body, so no server or
 * socket is involved.
 */
#include "http/answers.h"

#include <gtest/gtest.h>

#include <map>

#include "http/embedded_files.h"

namespace zorvin {
namespace {

// Returns the first header with exactly this name, compared case-sensitively. The "(none)" result
// keeps an absent header distinguishable from one with an empty value.
std::string headerOf(const httpAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "(none)";
}

// desk.html is in the map on purpose: its 404 below then comes from the asset rule and not from a
// missing file. The transparent std::less<> lets find() take a string_view without building a
// string.
const std::map<std::string, std::string, std::less<>> FOLDER = {
    {"desk/desk.html", "<!doctype html><html></html>"},
    {"desk/icon.png", "\x89PNG\r\n\x1a\nICON"},
    {"desk/logo.png", "\x89PNG\r\n\x1a\nLOGO"},
    {"desk/tajawal-500-ar.woff2", "wOF2font"},
    {"desk/notes.txt", "plain words"},
    {"desk/prepare.html", "<!doctype html><p>"},
};

// The returned view points into FOLDER, which lives as long as the program, so it stays valid
// after the call.
std::optional<std::string_view> fromFolder(std::string_view name) {
  auto found = FOLDER.find(name);
  if (found == FOLDER.end()) return std::nullopt;
  return std::string_view(found->second);
}

TEST(AssetRule, ServesTheLastPathElement) {
  struct assetCase {
    const char* path;
    int status;
    const char* type;
    const char* body;
  };
  // Only the last path element picks the file: "/desk/assets/x/y/logo.png" and
  // "/desk/assets/logo.png/" both look up "desk/logo.png". For "/desk/assets/" the last element is
  // "assets", which names no file, so it ends as a 404 like ".." does.
  const assetCase cases[] = {
      {"/desk/assets/icon.png", 200, "image/png", "\x89PNG\r\n\x1a\nICON"},
      {"/desk/assets/x/y/logo.png", 200, "image/png", "\x89PNG\r\n\x1a\nLOGO"},
      {"/desk/assets/logo.png/", 200, "image/png", "\x89PNG\r\n\x1a\nLOGO"},
      {"/desk/assets/tajawal-500-ar.woff2", 200, "font/woff2", "wOF2font"},
      {"/desk/assets/notes.txt", 200, "text/plain; charset=utf-8", "plain words"},
      {"/desk/assets/prepare.html", 200, "text/html; charset=utf-8", "<!doctype html><p>"},
      {"/desk/assets/desk.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/desk/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/desk/assets/..", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/desk/assets/missing.png", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    httpAnswer answer = assetAnswer(c.path, fromFolder);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(headerOf(answer, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(headerOf(answer, "Cache-Control"), "public, max-age=86400") << c.path;
    } else {
      EXPECT_EQ(headerOf(answer, "X-Content-Type-Options"), "nosniff") << c.path;
    }
  }
}

TEST(AssetRule, LastPathElement) {
  // An empty path gives "." and a path of slashes alone gives "/", so the result is never empty
  // here; trailing slashes are dropped before the last element is cut out.
  EXPECT_EQ(lastPathElement(""), ".");
  EXPECT_EQ(lastPathElement("///"), "/");
  EXPECT_EQ(lastPathElement("/a/b//"), "b");
  EXPECT_EQ(lastPathElement("name"), "name");
}

TEST(AssetRule, ServesTheStoredFolder) {
  // Every stored file but the page itself is an asset.
  for (const embeddedFile* file = embeddedFiles; file->name != nullptr; ++file) {
    // Stored names must start with "desk/", since five characters are cut off blindly; a name
    // shorter than that would make substr throw. The array ends at the entry whose name is null.
    std::string name = std::string(file->name).substr(std::string("desk/").size());
    httpAnswer answer = assetAnswer("/desk/assets/" + name);
    EXPECT_EQ(answer.status, name == "desk.html" ? 404 : 200) << name;
  }
  EXPECT_FALSE(deskPage().empty());
  EXPECT_EQ(pageAnswer().body, deskPage());
}

TEST(Answers, ErrorsArePlainTextWithALineFeed) {
  httpAnswer answer = errorAnswer(409, "no update");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, "no update\n");
  EXPECT_EQ(headerOf(answer, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(headerOf(answer, "X-Content-Type-Options"), "nosniff");
}

TEST(Answers, PageIsNeverCached) {
  httpAnswer page = pageAnswer();
  EXPECT_EQ(headerOf(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headerOf(page, "Cache-Control"), "no-store");
}

TEST(Answers, Redirects) {
  // A GET gets a small HTML body with a link for clients that do not follow the redirect; the POST
  // below gets neither body nor Content-Type.
  httpAnswer get = redirectAnswer(302, "/login", "GET");
  EXPECT_EQ(get.status, 302);
  EXPECT_EQ(headerOf(get, "Location"), "/login");
  EXPECT_EQ(headerOf(get, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/login\">Found</a>.\n\n");
  // In Location only the non-ASCII character is percent-encoded, as its two UTF-8 bytes C3 A9;
  // "<", ">" and "&" pass through as they are.
  httpAnswer post = redirectAnswer(307, "http://127.0.0.1:8080/a?b=<x>&é", "POST");
  EXPECT_EQ(headerOf(post, "Location"), "http://127.0.0.1:8080/a?b=<x>&%C3%A9");
  EXPECT_EQ(headerOf(post, "Content-Type"), "(none)");
  EXPECT_EQ(post.body, "");
  // Inside the HTML body the same characters are markup, so there they must be written as
  // entities.
  httpAnswer escaped = redirectAnswer(307, "/a?b=<x>&c", "GET");
  EXPECT_EQ(escaped.body, "<a href=\"/a?b=&lt;x&gt;&amp;c\">Temporary Redirect</a>.\n\n");
}

TEST(Answers, Sniffing) {
  // Leading blanks and letter case do not keep HTML from being recognised.
  EXPECT_EQ(sniffContentType("  <HTML><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("GIF89a...."), "image/gif");
  EXPECT_EQ(sniffContentType(std::string("\xff\xd8\xff\xe0", 4)), "image/jpeg");
  EXPECT_EQ(sniffContentType("body { color: red }"), "text/plain; charset=utf-8");
  // The explicit length is needed: built from the bare literal, the string would end at its first
  // zero byte and be empty.
  EXPECT_EQ(sniffContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace zorvin
