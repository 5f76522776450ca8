// The data source's lifecycle as a host sees it: the factories, the worker
// thread and its waits, failures, disconnection and destruction, and what an
// active or a passive data source makes of the model's transactions.

#include "DataSourceTestSupport.hpp"

#include <vlt_datasource/Messages.hpp>

#include <qm/zero/Listener.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace dstest {
namespace {

// A loopback port that accepts connections into its backlog and never
// answers: an opening against it waits in the server connection until the
// gate is opened (the listener closed, which resets the waiting connection).
class Gate {
 public:
  Gate() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
  }
  ~Gate() { open(); }
  std::string uri() const {
    return "postgresql://host:s3cret@127.0.0.1:" + std::to_string(port_) +
           "/db?connect_timeout=60&sslmode=disable&gssencmode=disable";
  }
  void open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
// asynchronously, they return once the worker ended.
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
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], "Connecting " + addressText(ds) + " to data source " + path);
  EXPECT_NE(progress[1].find("DataSource"), std::string::npos) << "a stack trace of the creation: " << progress[1];
  EXPECT_EQ(progress[2], "Connected to data source " + path);

  records.clear();
  model->resetDataSource();
  EXPECT_EQ(texts(4), std::vector<std::string>{"Disconnected " + addressText(ds) + " from data source"});

  ds = open(path, DataSource::Asynchronous);
  ds->waitForInitialSyncCompletion();
  ds->waitForIdle();
  ds->waitForIdle();
  EXPECT_EQ(ds->getConnectionString(), u16(path));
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
    DataSource::createPassive(u"postgresql://u:s3cret@h/db#fragment", model, DataSource::NoSyncToModel,
                              DataSource::SyncAllToDataSource, DataSource::Synchronous);
  });
  EXPECT_EQ(secret.arguments, (MsgArguments{u"postgresql://u:***@h/db#fragment", std::string()}));
  EXPECT_FALSE(anyRecordContains("s3cret"));

  auto transaction = model->beginTransaction();
  EXPECT_EQ(thrownId([&] { open(file("model.vlt")); }).id, "m2t_vlt:datasource:CannotAttachInsideTransaction");
  transaction.rollback();
  EXPECT_EQ(model->getDataSource(), nullptr);
  EXPECT_FALSE(std::ifstream(file("model.vlt")).good()) << "nothing was opened";
}

// A failed synchronous open throws and destroys its data source; a failed
// asynchronous one stays with its data source, whose every wait throws it.
TEST_F(DataSourceTest, FailedOpenIsThrownByTheOpenOrByEveryWait) {
  enableProgressRecords();
  const std::string path = file("missing/model.vlt");
  EXPECT_ANY_THROW(open(path));
  EXPECT_EQ(model->getDataSource(), nullptr);
  EXPECT_EQ(texts(4).back(), "Failed to connect to data source " + path);
  EXPECT_TRUE(anyRecordContains("Disconnected "));

  DataSource* ds = open(path, DataSource::Asynchronous);
  ASSERT_EQ(model->getDataSource(), ds) << "the failure stays with the data source";
  const std::string first = whatThrown([&] { ds->waitForInitialSyncCompletion(); });
  EXPECT_NE(first, "nothing was thrown");
  EXPECT_EQ(whatThrown([&] { ds->waitForInitialSyncCompletion(); }), first);
  EXPECT_EQ(whatThrown([&] { ds->waitForIdle(); }), first);
  EXPECT_EQ(ds->getConnectionString(), u"");
}

TEST_F(DataSourceTest, DestroyingTheDataSourceWhileTheWorkerRunsWaitsForIt) {
  Gate gate;
  open(gate.uri(), DataSource::Asynchronous);
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    opened = true;
    gate.open();
  });
  model->resetDataSource();
  EXPECT_TRUE(opened) << "the data source died before its worker ended";
  opener.join();
  EXPECT_FALSE(anyRecordContains("s3cret"));
}

TEST_F(DataSourceTest, ModelDroppedWhileTheWorkerRunsDiesWhenTheWorkerEnds) {
  Gate gate;
  DeathWatch watch;
  model->addListener<0>(&watch);
  open(gate.uri(), DataSource::Asynchronous);
  model = qm::zero::Model();  // the host's last handle
  gate.open();
  EXPECT_TRUE(watch.waitForRemoval());
}

TEST_F(DataSourceTest, ModelDroppedAfterTheOpenTakesItsDataSourceAlong) {
  for (auto timing : {DataSource::Synchronous, DataSource::Asynchronous}) {
    model = qm::zero::Model::create();
    DeathWatch watch;
    model->addListener<0>(&watch);
    DataSource* ds = open(file("model.vlt"), timing);
    ds->waitForIdle();
    enableProgressRecords();
    records.clear();
    model = qm::zero::Model();
    EXPECT_TRUE(watch.waitForRemoval());
    EXPECT_EQ(texts(4), std::vector<std::string>{"Disconnected " + addressText(ds) + " from data source"});
    debug.setEnabledSeverities(savedMask);
  }
}

TEST_F(DataSourceTest, OnlyAnActiveDataSourceMapsTransactions) {
  enableProgressRecords();
  DataSource* active = open(file("active.vlt"));
  const std::string address = addressText(active);
  records.clear();
  model->beginTransaction().commit();
  model->beginTransaction().rollback();
  EXPECT_EQ(texts(4), (std::vector<std::string>{"beginTransaction on " + address, "commit Transaction on " + address,
                                                "beginTransaction on " + address,
                                                "rollback Transaction on " + address}));

  model->resetDataSource();
  DataSource* passive = DataSource::createPassive(u16(file("passive.vlt")), model, DataSource::NoSyncToModel,
                                                  DataSource::SyncAllToDataSource, DataSource::Synchronous);
  EXPECT_FALSE(passive->isActive());
  records.clear();
  model->beginTransaction().commit();
  model->beginTransaction().rollback();
  EXPECT_EQ(texts(4), std::vector<std::string>{});
}

}  // namespace
}  // namespace dstest
