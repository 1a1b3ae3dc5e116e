#include "opsreport/scrub.h"

#include <gtest/gtest.h>

namespace zorvin::opsreport {
namespace {

struct ScrubCase {
  const char* name;
  std::string text;
  std::string scrubbed;
};

class ScrubTest : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubTest, MasksPasswordsAndDropsSecretLines) {
  EXPECT_EQ(Scrub(GetParam().text), GetParam().scrubbed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubTest,
    ::testing::Values(
        ScrubCase{"UrlWithPassword", "dial postgres://clinic:s3cr3t@127.0.0.1:54322/db failed",
                  "dial postgres://clinic:***@127.0.0.1:54322/db failed"},
        ScrubCase{"UrlSchemeInAnyCase", "PostgreSQL://u:p@h and postgres://a:b@c",
                  "PostgreSQL://u:***@h and postgres://a:***@c"},
        ScrubCase{"UrlWithoutPassword", "postgresql://clinic@localhost/db",
                  "postgresql://clinic@localhost/db"},
        ScrubCase{"UrlWithEmptyPassword", "postgres://clinic:@localhost/db",
                  "postgres://clinic:@localhost/db"},
        ScrubCase{"OtherScheme", "mysql://u:p@h", "mysql://u:p@h"},
        ScrubCase{"PasswordEndsAtFirstAt", "postgres://u:p@ss@h", "postgres://u:***@ss@h"},
        // Bytes that are not UTF-8 must not let a password through.
        ScrubCase{"PasswordWithInvalidUTF8", "postgres://u\xff:p\xfe\xd8s@h",
                  "postgres://u\xff:***@h"},
        ScrubCase{"PasswordWithArabic", "postgres://\xd8\xa7:\xd8\xa8\xd8\xa8@h",
                  "postgres://\xd8\xa7:***@h"},
        ScrubCase{"SecretWordsInSeveralCases",
                  "keep 1\npassword=a\nPASSWORD : b\nSecret:c\nsEcReT =d\napikey=e\nAPI_KEY: f\n"
                  "Api-Key=g\nauthorization:h\nAUTHORIZATION = i\nbearer: j\nBearer=k\nkeep 2",
                  "keep 1\nkeep 2"},
        ScrubCase{"WordEndingLongerName", "a\nDB_PASSWORD=x\nX-Api-Key: y\nb", "a\nb"},
        ScrubCase{"BlanksBeforeSeparator", "a\npassword \t = x\nb", "a\nb"},
        ScrubCase{"BearerTokenKept", "Bearer abc.def\nAuthorization: Bearer abc.def",
                  "Bearer abc.def"},
        ScrubCase{"WordWithoutSeparatorKept", "password authentication failed for user",
                  "password authentication failed for user"},
        ScrubCase{"CarriageReturnsStay", "a\r\npassword=1\r\nb\r\n", "a\r\nb\r\n"},
        ScrubCase{"FinalNewlineStays", "a\nb\n", "a\nb\n"},
        ScrubCase{"OnlySecretLine", "secret=1", ""},
        ScrubCase{"SecretLineBeforeFinalNewline", "secret=1\n", ""},
        ScrubCase{"EmptyLinesStay", "\n\nx\n\n", "\n\nx\n\n"}, ScrubCase{"Empty", "", ""},
        ScrubCase{"SecretJsonMembers",
                  "a\n{\"password\": \"x\"}\n{\"client_secret\":\"y\"}\n"
                  "{\"refresh_token\" : \"z\"}\n{\"Signing_Key\": 1}\nb",
                  "a\nb"},
        ScrubCase{"SecretQueryPairs",
                  "a\nGET /cb?access_token=x\nid=1&api_token=y\nsession_key=z\nb", "a\nb"},
        ScrubCase{"WordsOutsideNamesKept", "token expired\n{\"keys\": 2}\nkey rotation done",
                  "token expired\n{\"keys\": 2}\nkey rotation done"},
        // The mask comes first; the user name then decides about the line.
        ScrubCase{"UserNamedSecret", "ok\npostgres://secret:pw@h\nok", "ok\nok"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zorvin::opsreport
