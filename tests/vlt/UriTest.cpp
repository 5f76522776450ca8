#include <vlt/Uri.hpp>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Parses `text` (UTF-8 or UTF-16) expecting its kind, location and these
// parameters among its own; gives what it parsed, null when nothing.
template <class Text>
std::unique_ptr<vlt::Uri> expectParsed(const Text& text, vlt::Uri::Kind kind, const std::string& location,
                                       const Params& params) {
  auto uri = vlt::Uri::parse(text);
  EXPECT_TRUE(uri) << ::testing::PrintToString(text);
  if (!uri) return uri;
  EXPECT_EQ(uri->kind(), kind);
  EXPECT_EQ(uri->getLocation(), location);
  for (const auto& [name, value] : params) EXPECT_EQ(uri->getParam(name), value) << name;
  return uri;
}

// Local paths are taken literally (also a "postgresql://" that is not at the
// start), their query decoded; file: URIs are percent-decoded.
TEST(UriTest, LocalPathsAreLiteralAndFileUrisDecoded) {
  const std::u16string text = u"/data/m\u00f6del.db?family=acme%20corp&wal=true&requiredFamily=a+b&flag";
  auto uri = expectParsed(text, vlt::Uri::localFile, "/data/m\xC3\xB6" "del.db",
                          {{"family", "acme corp"}, {"requiredFamily", "a+b"}, {"flag", ""}});
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->getParam("Family"), boost::none);
  EXPECT_EQ(uri->fullTextUtf16(), text);
  EXPECT_EQ(static_cast<std::u16string>(*uri), uri->fullTextUtf16());
  EXPECT_TRUE(expectParsed("models/a%20b.db", vlt::Uri::localFile, "models/a%20b.db", {})->params().empty());
  expectParsed("C:\\models\\a.db?maxGenerations=3", vlt::Uri::localFile, "C:\\models\\a.db",
               {{"maxGenerations", "3"}});
  expectParsed("models/postgresql://x.db", vlt::Uri::localFile, "models/postgresql://x.db", {});
  for (const char* file : {"file:///data/a%20b.db?wal=true", "file://localhost/data/a%20b.db?wal=true",
                           "file:/data/a%20b.db?wal=true", "FILE:///data/a%20b.db?wal=true"}) {
    expectParsed(file, vlt::Uri::localFile, "/data/a b.db", {{"wal", "true"}});
  }
  // The first occurrence of a parameter wins.
  auto twice = expectParsed("a.db?family=one&family=two", vlt::Uri::localFile, "a.db", {{"family", "one"}});
  EXPECT_EQ(twice->params().size(), 1u);
}

TEST(UriTest, PostgresqlUrisKeepTheirTextAndEveryPasswordIsMasked) {
  const std::string text = "postgresql://vlt:s%40cret@127.0.0.1:5432/models?family=acme&sslmode=disable";
  auto uri = expectParsed(text, vlt::Uri::postgresql, "postgresql://vlt:s%40cret@127.0.0.1:5432/models",
                          {{"family", "acme"}, {"sslmode", "disable"}});
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->fullText(), text);
  EXPECT_EQ(uri->redacted(), "postgresql://vlt:***@127.0.0.1:5432/models?family=acme&sslmode=disable");
  EXPECT_EQ(expectParsed("postgres://localhost/db", vlt::Uri::postgresql, "postgres://localhost/db", {})->redacted(),
            "postgres://localhost/db");
  // Masking works on text that does not parse too (a message about a bad
  // string must not leak its password), and on a "password" parameter.
  EXPECT_EQ(vlt::Uri::redact("POSTGRESQL://u:pw@h:notaport/db?password=x&a=1#f"),
            "POSTGRESQL://u:***@h:notaport/db?password=***&a=1#f");
  EXPECT_EQ(vlt::Uri::redact("postgres://u:p@ss@h/db"), "postgres://u:***@h/db");
  EXPECT_EQ(vlt::Uri::redact("postgresql://u@h/db?a=1&"), "postgresql://u@h/db?a=1&");
  EXPECT_EQ(vlt::Uri::redact("/data/pass:word@file.db?password=x"), "/data/pass:word@file.db?password=x");
}

TEST(UriTest, InvalidStringsGiveNothing) {
  for (const char* text : {"", "?family=x", "a.db?family=%zz", "a.db?family=%4", "a.db?=value", "http://host/a.db",
                           "postgresql://", "postgresql:///db", "postgresql://host/db#fragment", "file://",
                           "file:///a%2", "file://otherhost/data/a.db"}) {
    EXPECT_FALSE(vlt::Uri::parse(std::string(text))) << text;
  }
}

}  // namespace
