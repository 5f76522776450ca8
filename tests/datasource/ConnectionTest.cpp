// From a connection string to an open repository: the parameters, the
// choice of connector, the schema check and the initial push's refusal of
// elements already stored, on SQLite files and the PostgreSQL test server.

#include "DataSourceTestSupport.hpp"

#include "TestMetamodel.hpp"

#include <vlt/ObjectConstructor.hpp>

#include <qm/zero/ModelElement.hpp>
#include <testsupport/TestServer.hpp>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace dstest {
namespace {

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// The journal mode a SQLite file records in its header: 1 rollback journal,
// 2 write-ahead log.
int journalVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  return header[18];
}

using ConnectionTest = DataSourceTest;

// A number that does not parse warns and falls back: maxGenerations to 1
// (no older generation kept), pageCacheMiB to the default. A number with
// trailing text is read up to it.
TEST_F(ConnectionTest, NumericParametersOutOfRangeFallBackWithAWarning) {
  const std::string path = file("model.vlt");
  createRepository(path);
  const std::string generations = " as a valid integer for argument maxGenerations";
  const std::string cache = " as a page cache size in MiB for argument pageCacheMiB";
  struct Case {
    std::string parameter, value, warning;
  };
  for (const Case& c :
       {Case{"maxGenerations", "0", generations}, Case{"maxGenerations", "-3", generations},
        Case{"maxGenerations", "abc", generations}, Case{"maxGenerations", "99999999999", generations},
        Case{"maxGenerations", "", generations}, Case{"maxGenerations", "7x", ""}, Case{"maxGenerations", " +2", ""},
        Case{"pageCacheMiB", "256", ""}, Case{"pageCacheMiB", "0", cache}, Case{"pageCacheMiB", "-5", cache},
        Case{"pageCacheMiB", "lots", cache}, Case{"pageCacheMiB", "2000000", cache}}) {
    SCOPED_TRACE(c.parameter + "=" + c.value);
    ::unlink((path + ".gen1").c_str());
    records.clear();
    createRepository(path + "?" + c.parameter + "=" + c.value);
    EXPECT_EQ(texts(256), c.warning.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"Could not interpret " + c.value + c.warning});
    if (c.parameter == "maxGenerations") {
      EXPECT_EQ(exists(path + ".gen1"), c.warning.empty());
    }
  }
}

TEST_F(ConnectionTest, FlagsAreSetOnlyByTheWordTrue) {
  for (const std::string trace : {"TRUE", "1", "true"}) {
    testing::internal::CaptureStdout();
    createRepository(file("trace-" + trace + ".vlt") + "?trace=" + trace);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find("COMMIT") != std::string::npos, trace == "true") << "trace=" << trace << ": " << output;
  }
  createRepository(file("wal.vlt") + "?wal=True");
  EXPECT_EQ(journalVersion(file("wal.vlt")), 1);
  createRepository(file("wal.vlt") + "?wal=true");
  EXPECT_EQ(journalVersion(file("wal.vlt")), 2);
}

TEST_F(ConnectionTest, OnlyALeadingPostgresqlSchemeSelectsTheServer) {
  // Other spellings of a server address are refused rather than taken for
  // a file name.
  for (const std::string address : {"postgres://u:s3cret@127.0.0.1/db", "POSTGRESQL://u:s3cret@127.0.0.1/db"}) {
    const ThrownId refused = thrownId([&] { open(address); });
    EXPECT_EQ(refused.id, "m2t_vlt:messages:CannotOpenVLTRepository");
    ASSERT_EQ(refused.arguments.size(), 2u);
    EXPECT_EQ(std::get<std::u16string>(refused.arguments[0]).find(u"s3cret"), std::u16string::npos);
    EXPECT_NE(std::get<std::string>(refused.arguments[1]), "");
  }
  EXPECT_FALSE(exists("postgres:")) << "no file was made in the working folder";

  ASSERT_EQ(::mkdir(file("postgresql:").c_str(), 0700), 0);
  const std::string inner = file("postgresql://model.vlt");
  createRepository(inner);
  EXPECT_TRUE(exists(inner));
}

TEST_F(ConnectionTest, ElementAlreadyStoredIsNotPushedAgain) {
  const auto& mm = qm0test::TestMetamodel::get();
  const std::string path = file("model.vlt");
  createRepository(path);
  const boost::uuids::uuid stored = boost::uuids::random_generator()();
  changeDirectly(path, [&](vlt::DataModelRepository& repository) {
    const vlt::ClassRef book = repository.createClass("lib.Book", {repository.metamodel().findClass("ModelElement")});
    vlt::ObjectConstructor constructor(book);
    constructor.setObjectUUID(stored);
    constructor.createObject(repository.defaultDataModel());
  });
  commit([&] {
    qm::zero::ModelElement::createReflective(model, mm.book, stored);
    qm::zero::ModelElement::createReflective(model, mm.person);
  });
  open(path);
  EXPECT_EQ(texts(256), std::vector<std::string>{" object '" + boost::uuids::to_string(stored) +
                                                 "' is already in VLT "});

  // Pushing nothing warns about nothing.
  model->resetDataSource();
  records.clear();
  open(path, DataSource::Synchronous, DataSource::NoSyncToDataSource);
  EXPECT_EQ(texts(256), std::vector<std::string>{});
}

TEST_F(ConnectionTest, SchemaStoredVersionsAndRequiredFamiliesAreCheckedOnOpening) {
  // A repository without the base classes is obsolete.
  const std::string bare = file("bare.vlt");
  vlt::DataModelRepository::ServiceOptions options;
  options.createIfMissing = 1;
  vlt::DataModelRepository().open(bare, std::string(), options);
  EXPECT_EQ(thrownId([&] { open(bare); }).id, "m2t_vlt:messages:ObsoleteSchema");
  EXPECT_EQ(model->getDataSource(), nullptr);

  const auto& lib = qm0test::TestMetamodel::get().lib;
  const std::u16string family = lib->getFamily();
  const std::u16string version = lib->getVersion();
  const std::string familyText = fl::i18n::ustring_to_utf8(family);
  const std::string path = file("model.vlt");
  createRepository(path);
  // A new file cannot hold any family yet: the requirement does not apply.
  createRepository(file("new.vlt") + "?requiredFamily=" + familyText);

  const auto mismatch = [&](const std::string& connectionString) {
    const ThrownId thrown = thrownId([&] { open(connectionString); });
    EXPECT_EQ(thrown.id, "m2t_vlt:datasource:PackageVersionMismatch");
    EXPECT_EQ(model->getDataSource(), nullptr);
    return thrown.arguments;
  };
  EXPECT_EQ(mismatch(path + "?requiredFamily=" + familyText), (MsgArguments{u16(path), family, u"?", version}));

  const auto record = [&](const std::string& file, const std::u16string& recordedVersion) {
    changeDirectly(file, [&](vlt::DataModelRepository& repository) { recordVersion(repository, family, recordedVersion); });
  };
  record(path, version);
  record(path, u"0.9");  // a later record of the same family does not count
  createRepository(path + "?requiredFamily=" + familyText + "+" + familyText);
  // "a+" requires "a" and the family without a name.
  EXPECT_EQ(mismatch(path + "?requiredFamily=" + familyText + "+"), (MsgArguments{u16(path), u"", u"?", u"?"}));

  const std::string old = file("old.vlt");
  createRepository(old);
  record(old, u"0.9");
  EXPECT_EQ(mismatch(old), (MsgArguments{u16(old), family, u"0.9", version}));
}

TEST_F(ConnectionTest, FileThatCannotBeExaminedFailsTheOpenWithItsCause) {
  const auto expectCause = [&](const std::string& path, std::errc cause) {
    try {
      open(path);
      ADD_FAILURE() << "the open succeeded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), cause) << e.what();
    }
    EXPECT_EQ(model->getDataSource(), nullptr);
  };
  expectCause(file(std::string(300, 'n') + ".vlt"), std::errc::filename_too_long);
  if (::geteuid() == 0) return;  // permissions do not stop the superuser
  const std::string closed = file("closed");
  ASSERT_EQ(::mkdir(closed.c_str(), 0), 0);
  expectCause(closed + "/inner/model.vlt", std::errc::permission_denied);
  ::chmod(closed.c_str(), 0700);
}

// The password of a PostgreSQL URI "postgresql://user:password@...".
std::string passwordOf(const std::string& uri) {
  const std::size_t user = uri.find("://") + 3;
  const std::size_t at = uri.find('@', user);
  const std::size_t colon = uri.find(':', user);
  return at == std::string::npos || colon > at ? std::string() : uri.substr(colon + 1, at - colon - 1);
}

TEST_F(ConnectionTest, PostgreSQLOpenInBothTimingsNeverShowsThePassword) {
  const std::string uri = testsupport::freshPostgresqlSchema();
  ASSERT_FALSE(uri.empty());
  const std::string password = passwordOf(uri);
  ASSERT_GE(password.size(), 6u) << "the test server's URI carries a password";
  enableProgressRecords();
  for (auto timing : {DataSource::Synchronous, DataSource::Asynchronous}) {
    DataSource* ds = open(uri + "&maxGenerations=1&family=acme&requiredFamily=a&pageCacheMiB=16", timing);
    ds->waitForInitialSyncCompletion();
    const std::string filespec = fl::i18n::ustring_to_utf8(ds->getConnectionString());
    EXPECT_EQ(filespec.rfind("postgresql://", 0), 0u) << filespec;
    EXPECT_EQ(filespec.find(password), std::string::npos) << filespec;
    model->resetDataSource();
  }
  EXPECT_TRUE(anyRecordContains("Connected to data source postgresql://"));

  const std::string base = testsupport::postgresqlTestUri();
  const std::string noDatabase = base.substr(0, base.find('/', base.find('@'))) + "/no_such_database";
  const std::string failure = whatThrown([&] { open(noDatabase); });
  EXPECT_NE(failure, "nothing was thrown");
  EXPECT_EQ(failure.find(password), std::string::npos) << failure;
  EXPECT_FALSE(anyRecordContains(password));
}

}  // namespace
}  // namespace dstest
