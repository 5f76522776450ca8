// The data source's lifecycle as a host sees it: the factories, the worker
// thread and its waits, failures, disconnection and destruction, and what an
// active or a passive data source makes of the model's transactions; then
// from a connection string to an open repository: the parameters, the choice
// of connector, the schema check and the initial push's refusal of elements
// already stored, on SQLite files and the PostgreSQL test server; last, the
// opening as hosts meet it at the door: calls made while an asynchronous
// opening runs, a server that never answers, another process writing the
// file.

#include "DataSourceTestSupport.hpp"

#include <qm/zero/Listener.hpp>
#include <qm/zero/query/ReflectiveQuery.hpp>
#include <testsupport/ChildProcess.hpp>

#include <boost/uuid/random_generator.hpp>

#include <gmock/gmock.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace dstest {
namespace {

using ::testing::HasSubstr;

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

// A failed synchronous open throws and destroys its data source; a failed
// asynchronous one stays with its data source, whose every wait throws it. A
// file that cannot be examined fails the open with its cause. An address no
// server answers at (in either scheme) fails the open in either timing, and
// neither the failure nor a record shows the password, given in the user
// part or as a parameter.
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
  EXPECT_EQ(thrownId([&] {
              DataSource::create(*parsed, model, DataSource::NoSyncToModel, DataSource::SyncAllToDataSource,
                                 DataSource::Synchronous);
            }).id,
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

TEST_F(ConnectionTest, ElementAlreadyStoredIsNotPushedAgain) {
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

  const auto& lib = mm.lib;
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

  // A repository that holds the family's classes but lost the record of its
  // version: the first element written records it again.
  const std::string unrecorded = file("unrecorded.vlt");
  const qm::zero::meta::Class& book = mm.book;
  storeModel(unrecorded, [&](const qm::zero::Model& writer) { ModelElement::createReflective(writer, book); });
  changeDirectly(unrecorded, [&](vlt::DataModelRepository& repository) {
    const vlt::ClassRef info = repository.metamodel().findClass("qm.zero.vlt_datasource.PackageInfo");
    for (vlt::ObjectRef versionRecord : repository.defaultDataModel().objectsOf(info)) versionRecord.deleteObject();
  });
  mismatch(unrecorded + "?requiredFamily=" + familyText);
  open(unrecorded);
  commit([&] { ModelElement::createReflective(model, book); });
  model->resetDataSource();
  createRepository(unrecorded + "?requiredFamily=" + familyText);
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

  // Another host's open write transaction holds the writer lock until it
  // ends: a host that opens lazily and pushes nothing reads the recorded
  // versions beside it, without the lock.
  open(uri);
  commit([&] { ModelElement::createReflective(model, mm.book); });
  model->resetDataSource();
  vlt::DataModelRepository writer = openDirectly(uri);
  writer.beginTransaction();
  writer.createClass("held.Open", {writer.metamodel().findClass("ModelElement")});
  model = qm::zero::Model::create();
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
          if (record.text.rfind(step_, 0) == 0) hold();
        }) {}
  ~StepHold() { release(); }
  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::string step_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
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
  boost::uuids::uuid book;
  open(path);
  commit([&] { book = ModelElement::createReflective(model, mm.book).getUUID(); });
  model->resetDataSource();

  using Call = std::function<void(DataSource&, const ModelElement& person)>;
  const std::vector<std::pair<std::string, Call>> calls = {
      {"a transaction",
       [&](DataSource&, ModelElement person) {
         commit([&] { person.set(mm.name, Value(qm::zero::meta::StandardTypes::stringMeta(), std::u16string(u"p"))); });
       }},
      {"a fetch",
       [&](DataSource&, const ModelElement&) { EXPECT_TRUE(model->findElement(book, qm::zero::FetchFromDataSource)); }},
      {"a fetch of everything",
       [&](DataSource&, const ModelElement&) {
         EXPECT_GE(model->getAllElements(qm::zero::FetchFromDataSource).size(), 2u);
       }},
      {"a query",
       [&](DataSource& ds, const ModelElement&) {
         const std::unique_ptr<qm::zero::query::ReflectiveQuery> query = ds.createQuery();
         query->addSearchClass(mm.book, qm::zero::query::WithSubclasses);
         EXPECT_EQ(query->count(), 1u);
       }},
      {"whether a collection has contents",
       [&](DataSource& ds, const ModelElement& person) { EXPECT_FALSE(ds.hasCollectionContents(person, mm.reviewed)); }},
      {"a subtree", [&](DataSource& ds, const ModelElement& person) { ds.loadElementSubtree(person); }},
      {"a wait", [&](DataSource& ds, const ModelElement&) { ds.waitForIdle(); }},
  };
  for (const char* step :
       {"Opening repository", "Loading the stored elements", "Writing the model's elements"}) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(step) + ": " + name);
      model = qm::zero::Model::create();
      ModelElement person;  // pushed by the opening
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
      EXPECT_NO_THROW(call(*ds, person));
      EXPECT_EQ(ds->getConnectionString(), u16(path)) << "the call did not wait for the opening";
      releaser.join();
      model->resetDataSource();
    }
  }
}

// A server that accepts the connection and never answers fails a
// synchronous open at the connect timeout: 10 s unless the connection string
// says otherwise.
TEST_F(OpeningTest, AServerThatNeverAnswersFailsTheOpenAtTheConnectTimeout) {
  testsupport::SilentServer server;
  for (const auto& [parameters, seconds] : {std::pair<std::string, std::string>{"connect_timeout=2", "2"}, {"", "10"}}) {
    const std::string uri = server.uri(parameters);
    const std::string failure = whatThrown([&] { open(uri); });
    EXPECT_THAT(failure, HasSubstr("did not answer within " + seconds + " s"));
    EXPECT_EQ(model->getDataSource(), nullptr);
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
    model = qm::zero::Model::create();
    open(at);
    commit([&] { ModelElement::createReflective(model, mm.book); });
    model->resetDataSource();

    int toChild[2];
    int fromChild[2];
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
    const auto readEverything = [&] {
      const qm::zero::Model reader = qm::zero::Model::create();
      attachTo(reader, at, DataSource::SyncAllToModel, DataSource::NoSyncToDataSource);
      EXPECT_EQ(reader->getElementCount(), 1u);
    };
    for (int round = 0; round < 3; ++round) EXPECT_NO_THROW(readEverything()) << "beside the open transaction";
    model = qm::zero::Model::create();
    commit([&] { ModelElement::createReflective(model, mm.book); });
    EXPECT_THAT(whatThrown([&] { open(at + (wal ? "&" : "?") + "lockTimeout=0"); }), HasSubstr("locked by another connection"))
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
