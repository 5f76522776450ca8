#include <vlt/Uri.hpp>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace {

TEST(UriTest, LocalPathWithQueryGivesLocationAndDecodedParameters) {
  auto uri = vlt::Uri::parse(u"/data/m\u00f6del.db?family=acme%20corp&wal=true&requiredFamily=a+b&flag");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->kind(), vlt::Uri::localFile);
  EXPECT_EQ(uri->getLocation(), "/data/m\xC3\xB6" "del.db");
  EXPECT_EQ(uri->getParam("family"), std::string("acme corp"));
  EXPECT_EQ(uri->getParam("wal"), std::string("true"));
  EXPECT_EQ(uri->getParam("requiredFamily"), std::string("a+b"));
  EXPECT_EQ(uri->getParam("flag"), std::string(""));
  EXPECT_EQ(uri->getParam("Family"), boost::none);
  EXPECT_EQ(uri->fullTextUtf16(), u"/data/m\u00f6del.db?family=acme%20corp&wal=true&requiredFamily=a+b&flag");
  EXPECT_EQ(static_cast<std::u16string>(*uri), uri->fullTextUtf16());
}

TEST(UriTest, LocalPathsAreTakenLiterally) {
  auto relative = vlt::Uri::parse(std::string("models/a%20b.db"));
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->getLocation(), "models/a%20b.db");
  EXPECT_TRUE(relative->params().empty());

  auto windows = vlt::Uri::parse(std::string("C:\\models\\a.db?maxGenerations=3"));
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->kind(), vlt::Uri::localFile);
  EXPECT_EQ(windows->getLocation(), "C:\\models\\a.db");
  EXPECT_EQ(windows->getParam("maxGenerations"), std::string("3"));
}

TEST(UriTest, FileUrisArePercentDecoded) {
  for (const char* text : {"file:///data/a%20b.db?wal=true", "file://localhost/data/a%20b.db?wal=true",
                           "file:/data/a%20b.db?wal=true", "FILE:///data/a%20b.db?wal=true"}) {
    auto uri = vlt::Uri::parse(std::string(text));
    ASSERT_TRUE(uri) << text;
    EXPECT_EQ(uri->kind(), vlt::Uri::localFile) << text;
    EXPECT_EQ(uri->getLocation(), "/data/a b.db") << text;
    EXPECT_EQ(uri->getParam("wal"), std::string("true")) << text;
  }
  EXPECT_FALSE(vlt::Uri::parse(std::string("file://otherhost/data/a.db")));
}

TEST(UriTest, PostgresqlUriKeepsItsTextAndHidesThePassword) {
  const std::string text = "postgresql://vlt:s%40cret@127.0.0.1:5432/models?family=acme&sslmode=disable";
  auto uri = vlt::Uri::parse(text);
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->kind(), vlt::Uri::postgresql);
  EXPECT_EQ(uri->fullText(), text);
  EXPECT_EQ(uri->getLocation(), "postgresql://vlt:s%40cret@127.0.0.1:5432/models");
  EXPECT_EQ(uri->getParam("family"), std::string("acme"));
  EXPECT_EQ(uri->getParam("sslmode"), std::string("disable"));
  EXPECT_EQ(uri->redacted(), "postgresql://vlt:***@127.0.0.1:5432/models?family=acme&sslmode=disable");
  EXPECT_EQ(uri->redacted().find("cret"), std::string::npos);

  auto shortScheme = vlt::Uri::parse(std::string("postgres://localhost/db"));
  ASSERT_TRUE(shortScheme);
  EXPECT_EQ(shortScheme->kind(), vlt::Uri::postgresql);
  EXPECT_EQ(shortScheme->redacted(), "postgres://localhost/db");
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

TEST(UriTest, FirstOccurrenceOfAParameterWins) {
  auto uri = vlt::Uri::parse(std::string("a.db?family=one&family=two"));
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->getParam("family"), std::string("one"));
  EXPECT_EQ(uri->params().size(), 1u);
}

TEST(UriTest, InvalidStringsGiveNothing) {
  for (const char* text : {"", "?family=x", "a.db?family=%zz", "a.db?family=%4", "a.db?=value", "http://host/a.db",
                           "postgresql://", "postgresql:///db", "postgresql://host/db#fragment", "file://",
                           "file:///a%2"}) {
    EXPECT_FALSE(vlt::Uri::parse(std::string(text))) << text;
  }
}

TEST(UriTest, PostgresqlAnywhereButTheStartIsALocalPath) {
  auto uri = vlt::Uri::parse(std::string("models/postgresql://x.db"));
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->kind(), vlt::Uri::localFile);
  EXPECT_EQ(uri->getLocation(), "models/postgresql://x.db");
}

}  // namespace
