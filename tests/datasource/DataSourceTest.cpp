// The data source's lifecycle as a host sees it: the factories, the worker
// thread and its waits, failures, disconnection and destruction, and what an
// active or a passive data source makes of the model's transactions; then
// from a connection string to an open repository: the parameters, the choice
// of connector, the schema check and the initial push's refusal of elements
// already stored, on SQLite files and the PostgreSQL test server; last, the
// opening as hosts meet it at the door: calls made while an asynchronous
// opening runs, another process writing the file.

#include "DataSourceTestSupport.hpp"

#include <qm/zero/query/ReflectiveQuery.hpp>
#include <testsupport/ChildProcess.hpp>

#include <gmock/gmock.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace dstest {
namespace {

using ::testing::HasSubstr;

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// The journal mode a SQLite file records in its header: 1 rollback journal,
// 2 write-ahead log.
int journalVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(18);
  return in.get();
}

// Synchronously, nothing runs on a worker and the waits return at once;
// asynchronously, they return once the worker ended. Only an active data
// source maps the model's transactions.
TEST_F(DataSourceTest, OpenInEitherTimingConnectsLogsAndDisconnects) {
  enableProgressRecords();
  const std::string path = file("model.vlt");
  DataSource* ds = open(path);
  EXPECT_TRUE(ds->isActive());
  EXPECT_EQ(ds->getConnectionString(), u16(path));
  ds->waitForIdle();
  ds->waitForInitialSyncCompletion();
  const std::string address = testing::PrintToString(ds);  // as the records print it
  EXPECT_THAT(texts(4), testing::ElementsAre("Connecting " + address + " to data source " + path,
                                             HasSubstr("DataSource"),  // a stack trace of the creation
                                             "Opening repository " + path, "Connected to data source " + path));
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

// A failed synchronous open throws and destroys its data source; a failed
// asynchronous one stays with its data source, whose every wait throws it. A
// file that cannot be examined fails the open with its cause. An address no
// server answers at (in either scheme) fails the open in either timing, and
// neither the failure nor a record shows the password, given in the user
// part or as a parameter; a server that never answers fails it at the
// connect timeout.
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
  };
  expectCause(file(std::string(300, 'n') + ".vlt"), std::errc::filename_too_long);
  if (::geteuid() != 0) {  // permissions do not stop the superuser
    const std::string closed = file("closed");
    ASSERT_EQ(::mkdir(closed.c_str(), 0), 0);
    expectCause(closed + "/inner/model.vlt", std::errc::permission_denied);
    ::chmod(closed.c_str(), 0700);
  }

  const std::string password = "s3cr3t-Pa55word";
  for (const std::string& at : {path, "postgres://someone:" + password + "@127.0.0.1:1/db?connect_timeout=2",
                                "postgresql://someone@127.0.0.1:1/db?password=" + password}) {
    SCOPED_TRACE(at);
    const std::string server = at == path ? "" : "cannot connect to the repository's server";
    EXPECT_THAT(whatThrown([&] { open(at); }), HasSubstr(server));
    DataSource* ds = open(at, DataSource::Asynchronous);
    ASSERT_EQ(model->getDataSource(), ds) << "the failure stays with the data source";
    const std::string first = whatThrown([&] { ds->waitForInitialSyncCompletion(); });
    EXPECT_NE(first, "nothing was thrown");
    EXPECT_THAT(first, HasSubstr(server));
    EXPECT_EQ(first.find(password), std::string::npos) << first;
    EXPECT_EQ(whatThrown([&] { ds->waitForInitialSyncCompletion(); }), first);
    EXPECT_EQ(whatThrown([&] { ds->waitForIdle(); }), first);
    EXPECT_EQ(ds->getConnectionString(), u"");
    model->resetDataSource();
  }
  EXPECT_TRUE(anyRecordContains("Failed to connect to data source postgresql://someone"));
  EXPECT_FALSE(anyRecordContains(password));

  // A server that accepts the connection and never answers fails a
  // synchronous open at the connect timeout: 10 s unless the connection
  // string says otherwise.
  testsupport::SilentServer silent;
  for (const auto& [parameters, seconds] :
       {std::pair<std::string, std::string>{"connect_timeout=2", "2"}, {"", "10"}}) {
    const std::string uri = silent.uri(parameters);
    EXPECT_THAT(whatThrown([&] { open(uri); }), HasSubstr("did not answer within " + seconds + " s"));
  }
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
    std::atomic<bool> reset{false}, gateOpened{false};
    std::thread watchdog([&] {  // so that a failure does not take ten minutes
      for (int waited = 0; waited < 2000 && !reset; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    std::promise<void> removed;  // told by the dying model
    qm0test::RecordingListener watch;
    watch.onRemoved = [&] { removed.set_value(); };
    model->addListener<0>(&watch);
    DataSource* ds =
        open(waiting ? gate.uri() : file("model.vlt"), run ? DataSource::Asynchronous : DataSource::Synchronous);
    if (!waiting) ds->waitForIdle();
    records.clear();
    model = qm::zero::Model();  // the host's last handle
    gate.close();
    EXPECT_EQ(removed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::vector<std::string> progress = texts(4);  // the waiting worker's own first
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "Disconnected " + testing::PrintToString(ds) + " from data source");
  }
}

// A connection string is opened as given or not at all: one that does not
// parse, a server scheme in other letter cases ("postgresql://" and
// "postgres://" name a server, as for libpq; other cases are not taken for a
// file name), a path that a NUL would cut (given as such, or as "%00" in a
// file: URI) or that holds an unpaired surrogate (which UTF-8 cannot hold, so
// that two names would open one file). Each is refused by either factory with
// the string given, its password masked, and the reason; nothing is attached,
// no file made, and no record shows the password. Nor does a model attach
// inside a transaction.
TEST_F(DataSourceTest, RefusedConnectionStringsAttachNothingAndMakeNoFile) {
  const std::u16string folder = u16(dir.path());
  struct Refusal {
    std::u16string given, shown;  // shown: the string in the refusal, where it is known in full
    std::string reason;
  };
  const std::vector<Refusal> refusals = {
      {u"ftp://host/model.vlt", u"ftp://host/model.vlt", ""},
      {u"postgresql://u:s3cret@h/db#fragment", u"postgresql://u:***@h/db#fragment", ""},
      {u"POSTGRES://u:s3cret@127.0.0.1/db", u"", "postgres"},
      {u"POSTGRESQL://u:s3cret@127.0.0.1/db", u"", "postgres"},
      {folder + u"/a.vlt" + std::u16string(1, u'\0') + u"evil.vlt", u"", "NUL"},
      {u"file://" + folder + u"/a.vlt%00evil.vlt", u"", "NUL"},
      {folder + u"/a" + std::u16string(1, char16_t(0xD800)) + u".vlt", u"", "unpaired surrogate"},
      {folder + u"/a" + std::u16string(1, char16_t(0xDC00)) + u"b.vlt", u"", "unpaired surrogate"},
  };
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(i);
    const Refusal& r = refusals[i];
    const ThrownId refused = thrownId([&] {
      const auto sync = DataSource::SyncAllToDataSource;
      i % 2 == 0 ? DataSource::create(r.given, model, DataSource::NoSyncToModel, sync, DataSource::Synchronous)
                 : DataSource::createPassive(r.given, model, DataSource::NoSyncToModel, sync, DataSource::Synchronous);
    });
    EXPECT_EQ(refused.id, "m2t_vlt:messages:CannotOpenVLTRepository");
    ASSERT_EQ(refused.arguments.size(), 2u);
    if (!r.shown.empty()) {
      EXPECT_EQ(refused.arguments, (MsgArguments{r.shown, std::string()}));
    }
    EXPECT_EQ(std::get<std::u16string>(refused.arguments[0]).find(u"s3cret"), std::u16string::npos);
    EXPECT_THAT(std::get<std::string>(refused.arguments[1]), HasSubstr(r.reason));
    EXPECT_EQ(model->getDataSource(), nullptr);
  }
  EXPECT_EQ(texts(512).front(), "Failed to connect to data source ftp://host/model.vlt");
  EXPECT_FALSE(anyRecordContains("s3cret"));
  const std::unique_ptr<vlt::Uri> parsed = vlt::Uri::parse("file://" + dir.path() + "/a.vlt%00evil.vlt");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(qm0test::errorIdOf([&] {
              DataSource::create(*parsed, model, DataSource::NoSyncToModel, DataSource::SyncAllToDataSource,
                                 DataSource::Synchronous);
            }),
            "m2t_vlt:messages:CannotOpenVLTRepository");
  // The repository refuses those paths too, when used alone.
  vlt::DataModelRepository::ServiceOptions options;
  options.createIfMissing = 1;
  for (std::size_t i = 4; i < refusals.size(); ++i)
    EXPECT_THROW(vlt::DataModelRepository().open(refusals[i].given, std::u16string(), options), vlt::OpenError) << i;
  EXPECT_FALSE(exists("POSTGRES:")) << "no file was made in the working folder";

  auto transaction = model->beginTransaction();
  EXPECT_EQ(thrownId([&] { open(file("model.vlt")); }).id, "m2t_vlt:datasource:CannotAttachInsideTransaction");
  transaction.rollback();
  EXPECT_EQ(model->getDataSource(), nullptr);
  EXPECT_EQ(::rmdir(dir.path().c_str()), 0) << "the folder is still empty";
  ASSERT_EQ(::mkdir(dir.path().c_str(), 0700), 0);
  // A folder named like the scheme holds a repository as any other.
  ASSERT_EQ(::mkdir(file("postgresql:").c_str(), 0700), 0);
  const std::string inner = file("postgresql://model.vlt");
  createRepository(inner);
  EXPECT_TRUE(exists(inner));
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
  // One more generation than a repository keeps: as many as it keeps.
  records.clear();
  createRepository(path + "?maxGenerations=1001");
  EXPECT_EQ(texts(256), std::vector<std::string>{"maxGenerations 1001 is more than the 1000 generations a "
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

// The initial push skips, with a warning, an element another model stored
// already; pushing nothing warns about nothing.
TEST_F(ConnectionTest, ElementAlreadyStoredIsNotPushedAgain) {
  const std::string path = file("model.vlt");
  storeModel(path, [&](const qm::zero::Model& other) { ModelElement::createReflective(other, mm.book, uuidOf(1)); });
  commit([&] {
    ModelElement::createReflective(model, mm.book, uuidOf(1));
    ModelElement::createReflective(model, mm.person);
  });
  open(path);
  EXPECT_EQ(texts(256),
            std::vector<std::string>{" object '" + boost::uuids::to_string(uuidOf(1)) + "' is already in VLT "});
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

  const std::u16string family = mm.lib->getFamily(), version = mm.lib->getVersion();
  const std::string familyText = fl::i18n::ustring_to_utf8(family);
  const std::string path = file("model.vlt");
  createRepository(path);
  // A new file cannot hold any family yet: the requirement does not apply.
  createRepository(file("new.vlt") + "?requiredFamily=" + familyText);

  const auto mismatch = [&](const std::string& connectionString) {
    const ThrownId thrown = thrownId([&] { open(connectionString); });
    EXPECT_EQ(thrown.id, "m2t_vlt:datasource:PackageVersionMismatch");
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

  // A repository that holds the family's classes but lost the record of its
  // version: the first element written records it again.
  const std::string unrecorded = file("unrecorded.vlt");
  storeModel(unrecorded, [&](const qm::zero::Model& writer) { ModelElement::createReflective(writer, mm.book); });
  changeDirectly(unrecorded, [&](vlt::DataModelRepository& repository) {
    const vlt::ClassRef info = repository.metamodel().findClass("qm.zero.vlt_datasource.PackageInfo");
    for (vlt::ObjectRef versionRecord : repository.defaultDataModel().objectsOf(info)) versionRecord.deleteObject();
  });
  mismatch(unrecorded + "?requiredFamily=" + familyText);
  open(unrecorded);
  commit([&] { ModelElement::createReflective(model, mm.book); });
  model->resetDataSource();
  createRepository(unrecorded + "?requiredFamily=" + familyText);
}

TEST_F(ConnectionTest, PostgreSQLOpenInBothTimingsNeverShowsThePassword) {
  const std::string uri = testsupport::freshPostgresqlSchema();
  ASSERT_FALSE(uri.empty());
  const std::size_t colon = uri.find(':', uri.find("://") + 3), at = uri.find('@');  // "postgresql://user:password@"
  ASSERT_LT(colon + 6, at) << "the test server's URI carries a password";
  const std::string password = uri.substr(colon + 1, at - colon - 1);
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

  const std::string noDatabase = uri.substr(0, uri.find('/', at)) + "/no_such_database";
  const std::string failure = whatThrown([&] { open(noDatabase); });
  EXPECT_NE(failure, "nothing was thrown");
  EXPECT_EQ(failure.find(password), std::string::npos) << failure;
  EXPECT_FALSE(anyRecordContains(password));

  // Another host's open write transaction holds the writer lock until it
  // ends: a host that opens lazily and pushes nothing reads the recorded
  // versions beside it, without the lock.
  storeModel(uri, [&](const qm::zero::Model& writer) { ModelElement::createReflective(writer, mm.book); });
  vlt::DataModelRepository writer = openDirectly(uri);
  writer.beginTransaction();
  writer.createClass("held.Open", {writer.metamodel().findClass("ModelElement")});
  EXPECT_NO_THROW(attachTo(model, uri + "&lockTimeout=0", DataSource::NoSyncToModel, DataSource::NoSyncToDataSource));
  model->resetDataSource();
  writer.rollbackTransaction();
}

// Holds the thread that writes the progress record beginning with `step`
// (the worker of an asynchronous opening) there, until released.
class StepHold {
 public:
  explicit StepHold(std::string step)
      : step_(std::move(step)), capture_("qm::zero::vltdatasource::debug", [this](const auto& record) {
          if (record.text.rfind(step_, 0) != 0 || heldOnce_.exchange(true)) return;
          held_.set_value();
          released_.wait();
        }) {}
  ~StepHold() { release(); }
  bool waitUntilHeld() { return heldFuture_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void release() {
    if (!releasedOnce_.exchange(true)) release_.set_value();
  }

 private:
  std::string step_;
  std::atomic<bool> heldOnce_{false}, releasedOnce_{false};
  std::promise<void> held_, release_;
  std::future<void> heldFuture_ = held_.get_future();
  std::shared_future<void> released_ = release_.get_future().share();
  foundation::log::RecordCapture capture_;  // last: its observer uses the rest
};

using OpeningTest = DataSourceTest;

// While the worker is held at each step of its opening (before the
// repository opens, before it loads, before it pushes), every call a host
// makes either waits for the worker (the call sees the opened repository
// and the loaded model) or is safe beside it (the connection string is
// empty until the end). Run under ThreadSanitizer, a call that neither
// waits nor is safe is a data race.
TEST_F(OpeningTest, EveryCallDuringAnAsynchronousOpeningWaitsForItOrIsSafeBesideIt) {
  enableProgressRecords();
  const std::string path = file("model.vlt");
  const boost::uuids::uuid book = uuidOf(1);
  storeModel(path, [&](const qm::zero::Model& writer) { ModelElement::createReflective(writer, mm.book, book); });

  ModelElement person;  // in each round, an element the opening pushes
  const std::vector<std::pair<std::string, std::function<void(DataSource&)>>> calls = {
      {"a transaction", [&](DataSource&) { commit([&] { person.set(mm.name, qm0test::str(u"p")); }); }},
      {"a fetch", [&](DataSource&) { EXPECT_TRUE(model->findElement(book, qm::zero::FetchFromDataSource)); }},
      {"a fetch of everything",
       [&](DataSource&) { EXPECT_GE(model->getAllElements(qm::zero::FetchFromDataSource).size(), 2u); }},
      {"a query",
       [&](DataSource& ds) {
         const std::unique_ptr<qm::zero::query::ReflectiveQuery> query = ds.createQuery();
         query->addSearchClass(mm.book, qm::zero::query::WithSubclasses);
         EXPECT_EQ(query->count(), 1u);
       }},
      {"whether a collection has contents",
       [&](DataSource& ds) { EXPECT_FALSE(ds.hasCollectionContents(person, mm.reviewed)); }},
      {"a subtree", [&](DataSource& ds) { ds.loadElementSubtree(person); }},
      {"a wait", [&](DataSource& ds) { ds.waitForIdle(); }},
  };
  for (const char* step : {"Opening repository", "Loading the stored elements", "Writing the model's elements"}) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(step) + ": " + name);
      model = qm::zero::Model::create();
      commit([&] { person = ModelElement::createReflective(model, mm.person); });
      StepHold hold(step);
      DataSource* ds = DataSource::create(u16(path), model, DataSource::SyncAllToModel,
                                          DataSource::SyncAllToDataSource, DataSource::Asynchronous);
      ASSERT_TRUE(hold.waitUntilHeld());
      EXPECT_EQ(ds->getConnectionString(), u"");
      EXPECT_TRUE(ds->isActive());
      std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hold.release();
      });
      // A call that throws fails the case, not the whole run.
      EXPECT_NO_THROW(call(*ds));
      EXPECT_EQ(ds->getConnectionString(), u16(path)) << "the call did not wait for the opening";
      releaser.join();
      model->resetDataSource();
    }
  }
}

// Another process holds a write transaction open, then commits one after
// another: a host that only reads opens beside it, with the rollback journal
// and with a write-ahead log; one that has to write waits for the lock as
// long as "lockTimeout" says (0: not at all).
TEST_F(OpeningTest, AHostThatOnlyReadsOpensBesideAWriterInAnotherProcess) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    const std::string path = file(wal ? "wal.vlt" : "journal.vlt");
    const std::string at = path + (wal ? "?wal=true" : "");
    storeModel(at, [&](const qm::zero::Model& writer) { ModelElement::createReflective(writer, mm.book); });

    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    testsupport::ChildProcess writer([&] {
      vlt::DataModelRepository repository;
      vlt::DataModelRepository::ServiceOptions options;
      options.lockTimeoutSeconds = 60;
      repository.open(path, std::string(), options);
      const vlt::ClassRef base = repository.metamodel().findClass("ModelElement");
      repository.beginTransaction();
      repository.createClass("held.Open", {base});
      char signal = 'h';
      if (::write(fromChild[1], &signal, 1) != 1 || ::read(toChild[0], &signal, 1) != 1) return 1;
      repository.rollbackTransaction();
      pollfd told{toChild[0], POLLIN, 0};
      for (int n = 0; ::poll(&told, 1, 0) == 0; ++n) {
        repository.beginTransaction();
        repository.createClass("steady.C" + std::to_string(n), {base});
        repository.commitTransaction();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return 0;
    });
    char signal = 0;
    ASSERT_EQ(::read(fromChild[0], &signal, 1), 1);
    const auto readEverything = [&] { EXPECT_EQ(loadAll(at)->getElementCount(), 1u); };
    for (int round = 0; round < 3; ++round) EXPECT_NO_THROW(readEverything()) << "beside the open transaction";
    commit([&] { ModelElement::createReflective(model, mm.book); });
    EXPECT_THAT(whatThrown([&] { open(at + (wal ? "&" : "?") + "lockTimeout=0"); }),
                HasSubstr("locked by another connection"))
        << "a host that pushes an element";
    ASSERT_EQ(::write(toChild[1], "s", 1), 1);
    for (int round = 0; round < 15; ++round) EXPECT_NO_THROW(readEverything()) << "beside commits, round " << round;
    ASSERT_EQ(::write(toChild[1], "e", 1), 1);
    EXPECT_EQ(writer.wait(), 0);
    for (const int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace dstest
