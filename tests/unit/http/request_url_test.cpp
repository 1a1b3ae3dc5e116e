/*
 * Checks how a request target is split into path and query, how paths are escaped again, and how
 * the result is joined to an upstream's base path. The decoded path alone cannot tell "%2f" from a
 * real slash, so the parsed value also carries the raw path when the two would differ, and the
 * escaping and joining functions build on that.
 */
#include "http/request_url.h"

#include <gtest/gtest.h>

namespace zorvin {
namespace {

TEST(RequestURL, KeepsTheRawPathOnlyWhenItIsNotTheStandardEscaping) {
  auto plain = parseRequestTarget("/a/b?x=1&y=%20");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->path, "/a/b");
  EXPECT_EQ(plain->rawPath, "");
  EXPECT_EQ(plain->rawQuery, "x=1&y=%20");

  // Escaping the decoded "/a/b" again would give "/a/b" and lose the %2f, so the raw form is kept
  // and escapedPath() prefers it.
  auto escapedSlash = parseRequestTarget("/a%2fb");
  ASSERT_TRUE(escapedSlash.ok());
  EXPECT_EQ(escapedSlash->path, "/a/b");
  EXPECT_EQ(escapedSlash->rawPath, "/a%2fb");
  EXPECT_EQ(escapedPath(*escapedSlash), "/a%2fb");

  // Here escaping "/a b" gives back exactly "/a%20b", so no raw form is stored.
  auto space = parseRequestTarget("/a%20b");
  ASSERT_TRUE(space.ok());
  EXPECT_EQ(space->path, "/a b");
  EXPECT_EQ(space->rawPath, "");
  EXPECT_EQ(escapedPath(*space), "/a%20b");
}

TEST(RequestURL, Forms) {
  auto star = parseRequestTarget("*");
  ASSERT_TRUE(star.ok());
  EXPECT_EQ(star->path, "*");
  auto absolute = parseRequestTarget("http://clinic.local:8080/api/x?y=1");
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(absolute->path, "/api/x");
  EXPECT_EQ(absolute->rawQuery, "y=1");
  auto bareHost = parseRequestTarget("http://clinic.local");
  ASSERT_TRUE(bareHost.ok());
  EXPECT_EQ(bareHost->path, "/");
}

TEST(RequestURL, Errors) {
  struct errorCase {
    const char* target;
    const char* error;
  };
  // The message quotes the text from the percent sign on, at most three characters, so an escape
  // cut off by the end of the target is shown as short as it is.
  for (auto [target, error] :
       {errorCase{"/a%zzb", "invalid URL escape \"%zz\""},
        errorCase{"/a%2", "invalid URL escape \"%2\""},
        errorCase{"/a%", "invalid URL escape \"%\""}, errorCase{"a/b", "invalid request target"},
        errorCase{"", "invalid request target"}}) {
    auto url = parseRequestTarget(target);
    ASSERT_FALSE(url.ok()) << target;
    EXPECT_EQ(url.error().text, error);
  }
}

TEST(RequestURL, EscapesWhatAPathMustNotCarry) {
  EXPECT_EQ(escapePath("/a b/c?d#e/%/é"), "/a%20b/c%3Fd%23e/%25/%C3%A9");
  EXPECT_EQ(escapePath("/$&+,:;=@-_.~"), "/$&+,:;=@-_.~");
}

TEST(RequestURL, JoinsWithTheUpstreamPath) {
  auto url = parseRequestTarget("/x%2Fy?q");
  ASSERT_TRUE(url.ok());
  // With or without a trailing slash on the base, exactly one slash joins the two, and both the
  // original %2F and the query survive.
  EXPECT_EQ(upstreamTarget("/base/", *url), "/base/x%2Fy?q");
  EXPECT_EQ(upstreamTarget("/base", *url), "/base/x%2Fy?q");
  // A path without a leading slash, joined to an empty base, still has to become an absolute
  // target.
  requestURL relative{.path = "0"};
  EXPECT_EQ(upstreamTarget("", relative), "/0");
}

}  // namespace
}  // namespace zorvin
