#include <vlt/Uri.hpp>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Parses `text` expecting its kind, location and these parameters among its own.
void expectParsed(const std::string& text, vlt::Uri::Kind kind, const std::string& location, const Params& params) {
  SCOPED_TRACE(text);
  auto uri = vlt::Uri::parse(text);
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->kind(), kind);
  EXPECT_EQ(uri->getLocation(), location);
  for (const auto& [name, value] : params) EXPECT_EQ(uri->getParam(name), value) << name;
}

// Local paths are taken literally (also a "postgresql://" that is not at the
// start), their query decoded; file: URIs are percent-decoded.
TEST(UriTest, LocalPathsAreLiteralAndFileUrisDecoded) {
  const std::u16string text = u"/data/m\u00f6del.db?family=acme%20corp&wal=true&requiredFamily=a+b&flag";
  auto uri = vlt::Uri::parse(text);
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->kind(), vlt::Uri::localFile);
  EXPECT_EQ(uri->getLocation(), "/data/m\xC3\xB6" "del.db");
  EXPECT_EQ(uri->getParam("family"), std::string("acme corp"));
  EXPECT_EQ(uri->getParam("requiredFamily"), std::string("a+b"));
  EXPECT_EQ(uri->getParam("flag"), std::string(""));
  EXPECT_EQ(uri->getParam("Family"), boost::none);
  EXPECT_EQ(uri->fullTextUtf16(), text);
  EXPECT_EQ(static_cast<std::u16string>(*uri), uri->fullTextUtf16());
  expectParsed("models/a%20b.db", vlt::Uri::localFile, "models/a%20b.db", {});
  EXPECT_TRUE(vlt::Uri::parse(std::string("models/a%20b.db"))->params().empty());
  expectParsed("C:\\models\\a.db?maxGenerations=3", vlt::Uri::localFile, "C:\\models\\a.db",
               {{"maxGenerations", "3"}});
  expectParsed("models/postgresql://x.db", vlt::Uri::localFile, "models/postgresql://x.db", {});
  for (const char* file : {"file:///data/a%20b.db?wal=true", "file://localhost/data/a%20b.db?wal=true",
                           "file:/data/a%20b.db?wal=true", "FILE:///data/a%20b.db?wal=true"}) {
    expectParsed(file, vlt::Uri::localFile, "/data/a b.db", {{"wal", "true"}});
  }
  // The first occurrence of a parameter wins.
  expectParsed("a.db?family=one&family=two", vlt::Uri::localFile, "a.db", {{"family", "one"}});
  EXPECT_EQ(vlt::Uri::parse(std::string("a.db?family=one&family=two"))->params().size(), 1u);
}

TEST(UriTest, PostgresqlUriKeepsItsTextAndHidesThePassword) {
  const std::string text = "postgresql://vlt:s%40cret@127.0.0.1:5432/models?family=acme&sslmode=disable";
  expectParsed(text, vlt::Uri::postgresql, "postgresql://vlt:s%40cret@127.0.0.1:5432/models",
               {{"family", "acme"}, {"sslmode", "disable"}});
  auto uri = vlt::Uri::parse(text);
  EXPECT_EQ(uri->fullText(), text);
  EXPECT_EQ(uri->redacted(), "postgresql://vlt:***@127.0.0.1:5432/models?family=acme&sslmode=disable");
  expectParsed("postgres://localhost/db", vlt::Uri::postgresql, "postgres://localhost/db", {});
  EXPECT_EQ(vlt::Uri::parse(std::string("postgres://localhost/db"))->redacted(), "postgres://localhost/db");
}

// Masking works on text that does not parse too (a message about a bad
// string must not leak its password), and on a "password" parameter.
TEST(UriTest, RedactMasksEveryPasswordEvenInTextThatDoesNotParse) {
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
