// The data source's lifecycle as a host sees it: the factories, the worker
// thread and its waits, failures, disconnection and destruction, and what an
// active or a passive data source makes of the model's transactions; then
// from a connection string to an open repository: the parameters, the choice
// of connector, the schema check and the initial push's refusal of elements
// already stored, on SQLite files and the PostgreSQL test server.

#include "DataSourceTestSupport.hpp"

#include <qm/zero/Listener.hpp>

#include <boost/uuid/random_generator.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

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

std::string addressText(const void* address) {
  std::ostringstream os;
  os << address;
  return os.str();
}

// Tells when the model it listens to drops it (as a dying model does).
class DeathWatch : public qm::zero::Listener {
 public:
  void reportChanges(const qm::zero::ShallowChangeReport<qm::zero::ModelElement>&) {}
  void reportChanges(const qm::zero::ShallowChangeReport<qm::zero::ModelElement>&, bool) {}
  void listenerRemoved() override { removed.set_value(); }
  bool waitForRemoval() { return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

 private:
  std::promise<void> removed;
  std::future<void> future = removed.get_future();
};

// Synchronously, nothing runs on a worker and the waits return at once;
// asynchronously, they return once the worker ended. Only an active data
// source maps the model's transactions.
TEST_F(DataSourceTest, OpenInEitherTimingConnectsLogsAndDisconnects) {
  enableProgressRecords();
  const std::string path = file("model.vlt");
  DataSource* ds = open(path);
  EXPECT_TRUE(ds->isActive());
  EXPECT_EQ(model->getDataSource(), ds);
  EXPECT_EQ(ds->getConnectionString(), u16(path));
  ds->waitForIdle();
  ds->waitForInitialSyncCompletion();
  const auto progress = texts(4);
  ASSERT_EQ(progress.size(), 4u);
  const std::string address = addressText(ds);
  EXPECT_EQ(progress[0], "Connecting " + address + " to data source " + path);
  EXPECT_NE(progress[1].find("DataSource"), std::string::npos) << "a stack trace of the creation: " << progress[1];
  EXPECT_EQ(progress[2], "Opening repository " + path);
  EXPECT_EQ(progress[3], "Connected to data source " + path);
  const auto commitAndRollBack = [&] {
    records.clear();
    model->beginTransaction().commit();
    model->beginTransaction().rollback();
    return texts(4);
  };
  EXPECT_EQ(commitAndRollBack(),
            (std::vector<std::string>{"beginTransaction on " + address, "commit Transaction on " + address,
                                      "beginTransaction on " + address, "rollback Transaction on " + address}));
  records.clear();
  model->resetDataSource();
  EXPECT_EQ(texts(4), std::vector<std::string>{"Disconnected " + address + " from data source"});

  ds = open(path, DataSource::Asynchronous);
  ds->waitForInitialSyncCompletion();
  ds->waitForIdle();
  ds->waitForIdle();
  EXPECT_EQ(ds->getConnectionString(), u16(path));
  model->resetDataSource();
  EXPECT_FALSE(open(file("passive.vlt"), DataSource::Synchronous, DataSource::SyncAllToDataSource, true)->isActive());
  EXPECT_EQ(commitAndRollBack(), std::vector<std::string>{});
  // A timing that is neither opens nothing, and the waits do not hang.
  model->resetDataSource();
  DataSource* idle = open(path, static_cast<DataSource::SyncTiming>(7));
  idle->waitForIdle();
  EXPECT_EQ(idle->getConnectionString(), u"");
}

TEST_F(DataSourceTest, RefusedStringsAndModelsAttachNothing) {
  const ThrownId unparsable = thrownId([&] { open("ftp://host/model.vlt"); });
  EXPECT_EQ(unparsable.id, "m2t_vlt:messages:CannotOpenVLTRepository");
  EXPECT_EQ(unparsable.arguments, (MsgArguments{u"ftp://host/model.vlt", std::string()}));
  EXPECT_EQ(texts(512), std::vector<std::string>{"Failed to connect to data source ftp://host/model.vlt"});
  // A password is masked even in a string that does not parse.
  const ThrownId secret = thrownId([&] {
    open("postgresql://u:s3cret@h/db#fragment", DataSource::Synchronous, DataSource::SyncAllToDataSource, true);
  });
  EXPECT_EQ(secret.arguments, (MsgArguments{u"postgresql://u:***@h/db#fragment", std::string()}));
  EXPECT_FALSE(anyRecordContains("s3cret"));

  auto transaction = model->beginTransaction();
  EXPECT_EQ(thrownId([&] { open(file("model.vlt")); }).id, "m2t_vlt:datasource:CannotAttachInsideTransaction");
  transaction.rollback();
  EXPECT_EQ(model->getDataSource(), nullptr);
  EXPECT_FALSE(exists(file("model.vlt"))) << "nothing was opened";
}

// A failed synchronous open throws and destroys its data source; a failed
// asynchronous one stays with its data source, whose every wait throws it. A
// file that cannot be examined fails the open with its cause.
TEST_F(DataSourceTest, FailedOpenIsThrownByTheOpenOrByEveryWait) {
  enableProgressRecords();
  const std::string path = file("missing/model.vlt");
  EXPECT_ANY_THROW(open(path));
  EXPECT_EQ(model->getDataSource(), nullptr);
  EXPECT_EQ(texts(4).back(), "Failed to connect to data source " + path);
  EXPECT_TRUE(anyRecordContains("Disconnected "));

  const auto expectCause = [&](const std::string& unexaminable, std::errc cause) {
    try {
      open(unexaminable);
      ADD_FAILURE() << "the open succeeded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), cause) << e.what();
    }
    EXPECT_EQ(model->getDataSource(), nullptr);
  };
  expectCause(file(std::string(300, 'n') + ".vlt"), std::errc::filename_too_long);
  if (::geteuid() != 0) {  // permissions do not stop the superuser
    const std::string closed = file("closed");
    ASSERT_EQ(::mkdir(closed.c_str(), 0), 0);
    expectCause(closed + "/inner/model.vlt", std::errc::permission_denied);
    ::chmod(closed.c_str(), 0700);
  }

  DataSource* ds = open(path, DataSource::Asynchronous);
  ASSERT_EQ(model->getDataSource(), ds) << "the failure stays with the data source";
  const std::string first = whatThrown([&] { ds->waitForInitialSyncCompletion(); });
  EXPECT_NE(first, "nothing was thrown");
  EXPECT_EQ(whatThrown([&] { ds->waitForInitialSyncCompletion(); }), first);
  EXPECT_EQ(whatThrown([&] { ds->waitForIdle(); }), first);
  EXPECT_EQ(ds->getConnectionString(), u"");
}

// While the worker still waits for a server that never answers, destroying
// the data source abandons the opening at once, though the connect timeout
// is ten minutes. A model its host dropped takes its data source along, once
// the open ended or when the waiting worker ends.
TEST_F(DataSourceTest, DestroyingTheDataSourceAbandonsAnOpeningOrTheModelWaitsForIt) {
  {
    testsupport::SilentServer gate;
    open(gate.uri("connect_timeout=600"), DataSource::Asynchronous);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker waits for the server
    std::atomic<bool> reset{false};
    std::atomic<bool> gateOpened{false};
    std::thread watchdog([&] {  // so that a failure does not take ten minutes
      for (int waited = 0; waited < 2000 && !reset; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!reset) gateOpened = true, gate.close();
    });
    model->resetDataSource();
    reset = true;
    watchdog.join();
    EXPECT_FALSE(gateOpened) << "the reset waited 20 s for the worker";
    EXPECT_FALSE(anyRecordContains("s3cret"));
  }
  enableProgressRecords();
  // The model dropped after a synchronous open, after an asynchronous one,
  // and while the worker still waits for the server.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const bool waiting = run == 2;
    testsupport::SilentServer gate;
    model = qm::zero::Model::create();
    DeathWatch watch;
    model->addListener<0>(&watch);
    DataSource* ds =
        open(waiting ? gate.uri() : file("model.vlt"), run ? DataSource::Asynchronous : DataSource::Synchronous);
    if (!waiting) ds->waitForIdle();
    records.clear();
    model = qm::zero::Model();  // the host's last handle
    gate.close();
    EXPECT_TRUE(watch.waitForRemoval());
    const std::vector<std::string> progress = texts(4);  // the waiting worker's own first
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "Disconnected " + addressText(ds) + " from data source");
  }
}

using ConnectionTest = DataSourceTest;

// A number that does not parse warns and falls back: maxGenerations to 1
// (no older generation kept), pageCacheMiB to the default. A number with
// trailing text is read up to it. A flag is set by the word "true" alone.
TEST_F(ConnectionTest, ParametersAreReadByTheirRules) {
  const std::string path = file("model.vlt");
  createRepository(path);
  const std::string generations = " as a valid integer for argument maxGenerations";
  const std::string cache = " as a page cache size in MiB for argument pageCacheMiB";
  const std::vector<std::array<std::string, 3>> cases = {
      {"maxGenerations", "0", generations},   {"maxGenerations", "-3", generations},
      {"maxGenerations", "abc", generations}, {"maxGenerations", "99999999999", generations},
      {"maxGenerations", "", generations},    {"maxGenerations", "7x", ""},
      {"maxGenerations", " +2", ""},          {"pageCacheMiB", "256", ""},
      {"pageCacheMiB", "0", cache},           {"pageCacheMiB", "-5", cache},
      {"pageCacheMiB", "lots", cache},        {"pageCacheMiB", "2000000", cache}};
  for (const auto& [parameter, value, warning] : cases) {
    SCOPED_TRACE(parameter + "=" + value);
    ::unlink((path + ".gen1").c_str());
    records.clear();
    createRepository(path + "?" + parameter + "=" + value);
    EXPECT_EQ(texts(256), warning.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"Could not interpret " + value + warning});
    if (parameter == "maxGenerations") {
      EXPECT_EQ(exists(path + ".gen1"), warning.empty());
    }
  }
  // More generations than a repository keeps: as many as it keeps.
  records.clear();
  createRepository(path + "?maxGenerations=5000");
  EXPECT_EQ(texts(256), std::vector<std::string>{"maxGenerations 5000 is more than the 1000 generations a "
                                                 "repository keeps: 1000 are kept"});
  for (const std::string trace : {"TRUE", "1", "true"}) {
    testing::internal::CaptureStdout();
    createRepository(file("trace-" + trace + ".vlt") + "?trace=" + trace);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.find("SELECT") != std::string::npos, trace == "true") << "trace=" << trace << ": " << output;
  }
  createRepository(file("wal.vlt") + "?wal=True");
  EXPECT_EQ(journalVersion(file("wal.vlt")), 1);
  createRepository(file("wal.vlt") + "?wal=true");
  EXPECT_EQ(journalVersion(file("wal.vlt")), 2);
}

// "postgresql://" and "postgres://" name a server, as for libpq; other cases
// of them are refused rather than taken for a file name.
TEST_F(ConnectionTest, OnlyALeadingPostgresqlSchemeSelectsTheServer) {
  for (const std::string address : {"POSTGRES://u:s3cret@127.0.0.1/db", "POSTGRESQL://u:s3cret@127.0.0.1/db"}) {
    const ThrownId refused = thrownId([&] { open(address); });
    EXPECT_EQ(refused.id, "m2t_vlt:messages:CannotOpenVLTRepository");
    ASSERT_EQ(refused.arguments.size(), 2u);
    EXPECT_EQ(std::get<std::u16string>(refused.arguments[0]).find(u"s3cret"), std::u16string::npos);
    EXPECT_NE(std::get<std::string>(refused.arguments[1]), "");
  }
  EXPECT_FALSE(exists("POSTGRES:")) << "no file was made in the working folder";

  ASSERT_EQ(::mkdir(file("postgresql:").c_str(), 0700), 0);
  const std::string inner = file("postgresql://model.vlt");
  createRepository(inner);
  EXPECT_TRUE(exists(inner));
}

TEST_F(ConnectionTest, ElementAlreadyStoredIsNotPushedAgain) {
  const auto& mm = qm0test::TestMetamodel::get();
  const std::string path = file("model.vlt");
  const boost::uuids::uuid stored = boost::uuids::random_generator()();
  // another model stored a book of this uuid
  storeModel(path, [&](const qm::zero::Model& other) { qm::zero::ModelElement::createReflective(other, mm.book, stored); });
  commit([&] {
    qm::zero::ModelElement::createReflective(model, mm.book, stored);
    qm::zero::ModelElement::createReflective(model, mm.person);
  });
  open(path);
  EXPECT_EQ(texts(256),
            std::vector<std::string>{" object '" + boost::uuids::to_string(stored) + "' is already in VLT "});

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

  const auto record = [&](const std::string& file, const std::u16string& recorded) {
    changeDirectly(file, [&](vlt::DataModelRepository& repository) { recordVersion(repository, family, recorded); });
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

// The password of a PostgreSQL URI "postgresql://user:password@...".
std::string passwordOf(const std::string& uri) {
  const std::size_t user = uri.find("://") + 3;
  const std::size_t at = uri.find('@', user);
  const std::size_t colon = uri.find(':', user);
  return at == std::string::npos || colon > at ? std::string() : uri.substr(colon + 1, at - colon - 1);
}

// Without a server too: an address nobody answers at (in either scheme)
// fails the open in either timing, and neither the failure nor a record
// shows the password, given in the user part or as a parameter.
TEST_F(ConnectionTest, AFailedOpenOfAServerAddressNeverShowsThePassword) {
  enableProgressRecords();
  const std::string password = "s3cr3t-Pa55word";
  for (const std::string& at : {"postgres://someone:" + password + "@127.0.0.1:1/db?connect_timeout=2",
                                "postgresql://someone@127.0.0.1:1/db?password=" + password}) {
    for (auto timing : {DataSource::Synchronous, DataSource::Asynchronous}) {
      const std::string failure = whatThrown([&] {
        DataSource* ds = open(at, timing);
        ds->waitForInitialSyncCompletion();
      });
      EXPECT_NE(failure.find("cannot connect to the repository's server"), std::string::npos) << failure;
      EXPECT_EQ(failure.find(password), std::string::npos) << failure;
      model->resetDataSource();
    }
  }
  EXPECT_TRUE(anyRecordContains("Failed to connect to data source postgresql://someone"));
  EXPECT_FALSE(anyRecordContains(password));
}

TEST_F(ConnectionTest, PostgreSQLOpenInBothTimingsNeverShowsThePassword) {
  const std::string uri = testsupport::freshPostgresqlSchema();
  ASSERT_FALSE(uri.empty());
  const std::string password = passwordOf(uri);
  ASSERT_GE(password.size(), 6u) << "the test server's URI carries a password";
  enableProgressRecords();
  for (auto timing : {DataSource::Synchronous, DataSource::Asynchronous}) {
    DataSource* ds =
        open(uri + "&maxGenerations=1&family=acme&requiredFamily=a&pageCacheMiB=16&lockTimeout=5", timing);
    ds->waitForInitialSyncCompletion();
    const std::string filespec = fl::i18n::ustring_to_utf8(ds->getConnectionString());
    EXPECT_EQ(filespec.rfind("postgresql://", 0), 0u) << filespec;
    EXPECT_EQ(filespec.find(password), std::string::npos) << filespec;
    model->resetDataSource();
  }
  EXPECT_TRUE(anyRecordContains("Connected to data source postgresql://"));
  // The other scheme libpq knows opens the same.
  open("postgres" + uri.substr(uri.find("://")));
  model->resetDataSource();

  const std::string base = testsupport::postgresqlTestUri();
  const std::string noDatabase = base.substr(0, base.find('/', base.find('@'))) + "/no_such_database";
  const std::string failure = whatThrown([&] { open(noDatabase); });
  EXPECT_NE(failure, "nothing was thrown");
  EXPECT_EQ(failure.find(password), std::string::npos) << failure;
  EXPECT_FALSE(anyRecordContains(password));
}

}  // namespace
}  // namespace dstest
