// What only a server has: connection strings and their failures, several
// clients on one database, a server backend that dies, writes that fail
// after the call that queued them has returned.

#include "RepositoryFixture.hpp"

#include "backend/Backend.hpp"

#include <fl/i18n/Unicode.hpp>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

namespace vlttest {
namespace {

using Repo = vlt::DataModelRepository;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

Repo::ServiceOptions waiting(int seconds) {
  Repo::ServiceOptions o;
  o.lockTimeoutSeconds = seconds;
  return o;
}

// The password of a "postgresql://user:password@host/..." URI.
std::string passwordOf(const std::string& uri) {
  const std::size_t colon = uri.find(':', 15);
  return uri.substr(colon + 1, uri.find('@') - colon - 1);
}

class PostgreSQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uri = testsupport::freshPostgresqlSchema();
    ASSERT_FALSE(uri.empty());
    first.open(uri, "", waiting(5));
    item = first.createClass("test.Item", {});
  }

  /// A connection of the back end itself to the test's schema.
  std::unique_ptr<vlt::sql::Connection> connection() const {
    vlt::sql::OpenRequest request;
    request.location = request.filespec = uri;
    return vlt::sql::openPostgresql(request);
  }
  vlt::ObjectRef create(Repo& repo, unsigned uuid, vlt::ObjectId id = 0) {
    vlt::ObjectConstructor ctor(repo.metamodel().findClass("test.Item"));
    ctor.setObjectUUID(makeUuid(uuid));
    if (id != 0) ctor.setObjectID(id);
    return ctor.createObject(repo.defaultDataModel());
  }
  std::size_t stored() { return std::stoul(admin("SELECT count(*) FROM vlt_object")); }
  std::string admin(const std::string& sql) { return testsupport::postgresqlAdmin(uri, sql); }
  // The URI with one more parameter.
  std::string with(const std::string& parameter) const { return uri + "&" + parameter; }
  // Runs `insert` (an id at ?1, a value at ?2) for the ids `from` to `to`, the value `blob`, or the id modulo 7
  // when there is none.
  static void insertRows(vlt::sql::Statement& insert, std::int64_t from, std::int64_t to,
                         const std::string& blob = "") {
    for (std::int64_t n = from; n <= to; ++n) {
      vlt::sql::StatementUse s(insert);
      s->bindInt64(1, n);
      blob.empty() ? s->bindInt64(2, n % 7) : s->bindBlob(2, blob.data(), blob.size());
      s->run();
    }
  }
  // Terminates the server backend of the connection named `application`.
  void terminate(const std::string& application) {
    EXPECT_EQ(admin("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '" +
                    application + "'"),
              "1");
  }

  std::string uri;
  Repo first;
  vlt::ClassRef item;
};

// Connection failures are open errors, and what a repository shows of its
// connection string never has the password.
TEST_F(PostgreSQLTest, ConnectionStringsNeverShowThePasswordNorPassTheRepositorysParameters) {
  const std::string base = testsupport::postgresqlTestUri();
  const std::string password = passwordOf(base);
  ASSERT_GT(password.size(), 8u);
  auto failure = [&](std::string connection) {
    Repo r;
    return messageOf<vlt::OpenError>([&] { r.open(connection, "", Repo::ServiceOptions()); });
  };
  std::string wrongPassword = base;
  wrongPassword.replace(base.find(password), password.size(), "not" + password);
  EXPECT_THAT(failure(wrongPassword), AllOf(HasSubstr("SQLSTATE 28P01"), Not(HasSubstr(password))));
  EXPECT_THAT(failure(base.substr(0, base.rfind('/')) + "/no_such_database"),
              AllOf(HasSubstr("SQLSTATE 3D000"), HasSubstr("no_such_database"), Not(HasSubstr(password))));

  Repo r;
  // libpq refuses parameters it does not know: these must be gone.
  r.open(with("family=acme&maxGenerations=3&trace=1&reflective=1&evolve=1&wal=true&requiredFamily=a%2Bb"), "",
         waiting(5));
  const std::string filespec = fl::i18n::ustring_to_utf8(r.filespec());
  EXPECT_THAT(filespec, AllOf(HasSubstr("postgres:***@"), HasSubstr("search_path"), Not(HasSubstr(password)),
                              Not(HasSubstr("family")), Not(HasSubstr("wal"))));
  EXPECT_FALSE(r.metamodel().findClass("test.Item").isNull());
  // The short scheme and a password given as a parameter: ServerFailureTest.
}

// Without a server: what a failure means, from its SQLSTATE or from libpq's
// words for a failed connection, and a connection that fails shows no
// password, given in the user part or as a parameter (of a URI of the short
// scheme, "postgres://").
TEST(ServerFailureTest, FailuresAreClassifiedAndAFailedConnectionShowsNoPassword) {
  using vlt::sql::PostgresqlFailure;
  const std::pair<const char*, PostgresqlFailure> states[] = {
      {"55P03", PostgresqlFailure::locked},         {"40001", PostgresqlFailure::locked},
      {"40P01", PostgresqlFailure::locked},         {"23505", PostgresqlFailure::constraint},
      {"23514", PostgresqlFailure::constraint},     {"08006", PostgresqlFailure::connectionLost},
      {"57P01", PostgresqlFailure::connectionLost}, {"42P07", PostgresqlFailure::other},
      {"XX000", PostgresqlFailure::other}};
  for (const auto& [state, failure] : states) EXPECT_EQ(vlt::sql::postgresqlFailure(state, false), failure) << state;
  EXPECT_EQ(vlt::sql::postgresqlFailure("42P07", true), PostgresqlFailure::connectionLost);
  // (A wrong password, a missing database and a refused connection are
  // met below and in PostgreSQLTest.)
  EXPECT_STREQ(vlt::sql::postgresqlConnectionState("FATAL:  role \"x\" does not exist"), "28000");

  const std::string password = "s3cr3t-Pa55word";
  for (const std::string& at : {"postgresql://someone:" + password + "@127.0.0.1:1/db?connect_timeout=2",
                                "postgres://someone@127.0.0.1:1/db?password=" + password + "&connect_timeout=2"}) {
    Repo r;
    const std::string message = messageOf<vlt::OpenError>([&] { r.open(at, "", Repo::ServiceOptions()); });
    EXPECT_THAT(message, AllOf(HasSubstr("SQLSTATE 08001"), HasSubstr("127.0.0.1"), Not(HasSubstr(password))));
  }
}

// A long session compiles statements again and again (queries, after every
// change of the schema); the server must not keep the plans of dead ones.
TEST_F(PostgreSQLTest, StatementsNoLongerUsedAreDeallocatedOnTheServer) {
  std::unique_ptr<vlt::sql::Connection> c = connection();
  auto count = c->prepare("SELECT count(*) FROM pg_prepared_statements");
  for (int i = 0; i < 50; ++i) {
    auto s = c->prepare("SELECT " + std::to_string(i) + " + ?1");
    s->bindInt64(1, i);
    s->step();
    s->bindNull(1);  // a second signature of parameter types: a second plan
    s->reset();
    s->step();
  }
  c->execute("SELECT 1");  // idle: the dead statements go
  vlt::sql::StatementUse s(*count);
  ASSERT_TRUE(s->step());
  EXPECT_EQ(s->columnInt64(0), 1);
}

// Two clients reserving ids and creating objects at once, each in
// transactions of its own: no id is handed out twice.
TEST_F(PostgreSQLTest, ClientsWritingAtOnceNeverShareIds) {
  constexpr unsigned rounds = 40;
  std::vector<std::vector<vlt::ObjectId>> reserved(2);
  std::atomic<int> failures{0};
  auto client = [&](unsigned who) {
    try {
      Repo r;
      r.open(uri, "", waiting(30));
      for (unsigned round = 0; round < rounds; ++round) {
        vlt::ObjectId id = 0;
        r.allocateObjectIds(3, id);
        reserved[who].insert(reserved[who].end(), {id, id + 1, id + 2});
        r.beginTransaction();
        create(r, 1000 * (who + 1) + round);
        create(r, 100000 * (who + 1) + round, id);
        r.commitTransaction();
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "client " << who << ": " << e.what();
      ++failures;
    }
  };
  std::thread other(client, 1);
  client(0);
  other.join();
  ASSERT_EQ(failures, 0);
  std::set<vlt::ObjectId> all(reserved[0].begin(), reserved[0].end());
  all.insert(reserved[1].begin(), reserved[1].end());
  EXPECT_EQ(all.size(), 6 * rounds);
  EXPECT_EQ(stored(), 4 * rounds);  // ids are the table's primary key: none stored twice
}

// A planner without statistics scans whole tables per lookup: a commit that
// brought many new objects has them gathered, a small one does not.
TEST_F(PostgreSQLTest, LargeCommitsRefreshThePlannersStatistics) {
  const auto rowsKnown = [&] { return admin("SELECT reltuples FROM pg_class WHERE oid = 'vlt_object'::regclass"); };
  first.beginTransaction();
  for (unsigned i = 1; i < 10000; ++i) create(first, i);
  first.commitTransaction();
  EXPECT_EQ(rowsKnown(), "-1");
  create(first, 10000);  // in a transaction of its own
  EXPECT_EQ(rowsKnown(), "10000");
}

// The second client checked the name before the first committed it; the
// database's unique index catches what its cache did not know.
TEST_F(PostgreSQLTest, TwoClientsCreatingOneClassGetOneClassAndAClearError) {
  Repo second;
  second.open(uri, "", waiting(30));
  first.beginTransaction();
  first.createClass("test.Twice", {item});
  std::string refused;
  std::thread other([&] {
    refused = messageOf<vlt::MetamodelError>([&] { second.createClass("test.Twice", {}); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the other waits for the write lock meanwhile
  first.commitTransaction();
  other.join();
  EXPECT_THAT(refused, HasSubstr("\"test.Twice\" exists already"));
  EXPECT_EQ(admin("SELECT count(*) FROM vlt_class WHERE qualified_name = 'test.Twice'::bytea"), "1");
  EXPECT_FALSE(second.metamodel().findClass("test.Twice").isNull());
  second.createClass("test.Third", {});  // still usable
}

// A read transaction's BEGIN goes out with its first read: a read of tables
// known to exist costs one round trip, the COMMIT before included. A value
// table that another client makes is found once it has committed: a client
// that knew it missing reads what the other stored, and writes into it, in
// its next transaction. The server's catalog is not asked per transaction
// for that (its cost grows with every schema of the database); the clients
// announce the tables they make, and a read that relies on a table being
// missing waits for the BEGIN's answer, which the announcements precede.
// The write lock the read transaction takes with its first statement is
// refused at once while another client holds it, and nothing the
// transaction wrote meanwhile is kept.
TEST_F(PostgreSQLTest, AReadTransactionBeginsWithItsFirstReadAndFindsTheTablesOthersMade) {
  const vlt::PropertyRef k = addPropertyIn(first, item, "k", "int32", 0, 1, false, false, true);
  addPropertyIn(first, item, "n", "int32", 0, 0xFFFFFFFF, false, true, true, false);
  vlt::ObjectRef mine = create(first, 1);
  mine.setPropertyValue(k, 3);
  boost::optional<std::int32_t> kept;
  std::vector<std::int32_t> n;
  const auto read = [&](Repo& repo, vlt::ObjectRef object) {
    repo.beginReadTransaction();
    object.getPropertyValue(object.objectClass().findProperty("k"), kept);
    object.getPropertyValue(object.objectClass().findProperty("n"), n);
    repo.commitTransaction();
  };
  const auto readK = [&] {
    first.beginReadTransaction();
    mine.getPropertyValue(k, kept);
    first.commitTransaction();
  };
  readK();
  const std::uint64_t before = first.roundTrips().roundTrips;
  readK();
  readK();
  EXPECT_EQ(first.roundTrips().roundTrips - before, 2u);
  first.beginReadTransaction();  // a read that writes at once
  mine.setPropertyValue(k, 4);
  first.commitTransaction();
  readK();
  EXPECT_EQ(kept.value_or(0), 4);
  read(first, mine);  // no table for n yet: empty
  EXPECT_TRUE(n.empty());

  Repo second;
  second.open(uri, "", waiting(5));
  vlt::ClassRef theirs = second.metamodel().findClass("test.Item");
  vlt::ObjectRef same = second.defaultDataModel().findObject(makeUuid(1), theirs);
  same.setPropertyValue(theirs.findProperty("n"), std::vector<std::int32_t>{7});
  read(first, mine);
  EXPECT_EQ(n, std::vector<std::int32_t>{7});
  first.beginTransaction();
  mine.setPropertyValue(item.findProperty("n"), std::vector<std::int32_t>{8, 9});
  first.commitTransaction();
  read(second, same);
  EXPECT_EQ(n, (std::vector<std::int32_t>{8, 9}));

  second.beginTransaction();  // holds the write lock
  first.beginReadTransaction();
  EXPECT_THROW(mine.getPropertyValue(k, kept), vlt::LockedError) << "at once, not after the lock timeout";
  EXPECT_THROW(mine.setPropertyValue(k, 5), vlt::StorageError) << "the transaction is gone";
  first.rollbackTransaction();
  first.beginReadTransaction();
  EXPECT_THROW(
      {
        create(first, 2);  // may go out behind the try for the lock
        first.commitTransaction();
      },
      vlt::LockedError);
  if (first.inTransaction()) first.rollbackTransaction();
  second.rollbackTransaction();
  EXPECT_EQ(stored(), 1u);
  readK();
  EXPECT_EQ(kept.value_or(0), 4);
}

// Collections sent ahead (by the object, or by its uuid before it is found)
// come back with the next read that waits for the server, and the same
// object's collections then wait for nothing. What was sent ahead is never
// read out of date: not for another object, nor after a write, nor in a
// later transaction.
TEST_F(PostgreSQLTest, CollectionsSentAheadComeWithTheNextReadAndAreNeverOutOfDate) {
  const vlt::PropertyRef k = addPropertyIn(first, item, "k", "int32", 0, 1, false, false, true);
  const vlt::PropertyRef links =
      addPropertyIn(first, item, "links", "test.Item", 0, 0xFFFFFFFF, false, true, true, false);
  vlt::ObjectRef a = create(first, 1), b = create(first, 2), c = create(first, 3);
  a.setPropertyValue(k, 1);
  a.setPropertyValue(links, std::vector<vlt::ObjectRef>{b});
  b.setPropertyValue(links, std::vector<vlt::ObjectRef>{c, a});
  using Objects = std::vector<vlt::ObjectRef>;
  const auto linksOf = [&](const vlt::ObjectRef& o) {
    std::vector<Objects> read;
    o.getCollections({links}, read);
    return read.at(0);
  };
  boost::optional<std::int32_t> kept;
  for (int pass = 0; pass < 2; ++pass) {  // the first prepares the statements
    first.beginReadTransaction();
    b.getPropertyValue(k, kept);  // the BEGIN answered
    const std::uint64_t before = first.roundTrips().roundTrips;
    a.requestCollections({links});
    a.getPropertyValue(k, kept);
    EXPECT_EQ(linksOf(a), Objects{b});
    if (pass == 1) {
      EXPECT_EQ(first.roundTrips().roundTrips - before, 1u) << "the value and the links together";
    }
    first.commitTransaction();
  }
  first.beginReadTransaction();
  a.requestCollections({links});
  EXPECT_EQ(linksOf(b), (Objects{c, a})) << "another object's";
  EXPECT_EQ(linksOf(a), Objects{b});
  a.requestCollections({links});
  a.setPropertyValue(links, Objects{c});
  EXPECT_EQ(linksOf(a), Objects{c}) << "after a write";
  a.requestCollections({links});
  first.commitTransaction();

  Repo second;
  second.open(uri, "", waiting(5));
  const vlt::ClassRef theirs = second.metamodel().findClass("test.Item");
  second.defaultDataModel().findObject(makeUuid(1), theirs).setPropertyValue(theirs.findProperty("links"), Objects{});
  first.beginReadTransaction();
  EXPECT_EQ(linksOf(a), Objects{}) << "in a later transaction";
  // Sent before the object is found, by its uuid.
  for (int pass = 0; pass < 2; ++pass) {
    const std::uint64_t lookedUp = first.roundTrips().roundTrips;
    first.defaultDataModel().requestCollections(makeUuid(2), item, {links});
    EXPECT_EQ(linksOf(first.defaultDataModel().findObject(makeUuid(2), item)), (Objects{c, a}));
    if (pass == 1) {
      EXPECT_EQ(first.roundTrips().roundTrips - lookedUp, 1u) << "the lookup and the links together";
    }
  }
  first.defaultDataModel().requestCollections(makeUuid(2), item, {links});
  EXPECT_EQ(linksOf(a), Objects{}) << "another object's, after a request by uuid";
  first.commitTransaction();
}

// The rows of an INSERT go out together, in statements of a power of two
// rows prepared on first use; so do an upsert's, which never touch a row
// twice in one statement, nor go before a plain INSERT of their table, nor a
// plain INSERT before them; any other write goes after the rows before it.
// A statement prepared after a refused row is skipped by the server, and
// must be prepared again.
TEST_F(PostgreSQLTest, BatchedRowsKeepWhatTheirOrderMeans) {
  std::unique_ptr<vlt::sql::Connection> c = connection();
  c->execute("CREATE TABLE t (id BIGINT PRIMARY KEY, v BYTEA)");
  auto insert = c->prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
  auto upsert = c->prepare("INSERT INTO t (id, v) VALUES (?1, ?2) ON CONFLICT (id) DO UPDATE SET v = excluded.v");
  auto update = c->prepare("UPDATE t SET v = ?2 WHERE id = ?1");
  struct Row {
    vlt::sql::Statement* statement;
    std::int64_t id;
    const char* value;
  };
  const auto write = [&](std::initializer_list<Row> rows) {
    c->execute("BEGIN");
    for (const Row& row : rows) {
      vlt::sql::StatementUse s(*row.statement);
      s->bindInt64(1, row.id);
      row.value ? s->bindText(2, row.value) : s->bindNull(2);
      s->run();
    }
    c->execute("COMMIT");
  };
  vlt::sql::Statement* const i = insert.get();
  vlt::sql::Statement* const u = upsert.get();
  vlt::sql::Statement* const w = update.get();
  EXPECT_THROW(write({{i, 1, nullptr}, {i, 1, nullptr}, {i, 2, "2"}}), vlt::ConstraintError);  // refused, then skipped
  EXPECT_FALSE(c->inTransaction());
  write({{i, 3, nullptr}, {w, 3, nullptr}});  // the update prepared: it is queued from now on
  write({{i, 4, "4"}, {i, 5, nullptr}, {i, 6, "6"}, {u, 7, "a"}, {u, 7, "b"}});
  write({{u, 8, "x"}, {i, 9, nullptr}, {u, 9, "c"}, {i, 10, nullptr}, {w, 10, "w"}});
  EXPECT_THROW(write({{u, 11, "u"}, {i, 11, "i"}}), vlt::ConstraintError) << "the upsert made the row first";
  EXPECT_EQ(admin("SELECT string_agg(id || ':' || coalesce(convert_from(v, 'UTF8'), '-'), ' ' ORDER BY id) FROM t"),
            "3:- 4:4 5:- 6:6 7:b 8:x 9:c 10:w");
  // So is a command prepared behind a refused row (here the release of a
  // savepoint, at its first use): it is prepared again at its next use.
  auto move = c->prepare("UPDATE t SET id = ?1 WHERE id = 3");
  const auto inSavepoint = [&](std::int64_t to) {
    c->execute("BEGIN");
    c->savepoint();
    vlt::sql::StatementUse s(*move);
    s->bindInt64(1, to);
    s->run();
    c->releaseSavepoint();
    c->execute("COMMIT");
  };
  EXPECT_THROW(inSavepoint(4), vlt::ConstraintError);
  inSavepoint(12);
  EXPECT_EQ(admin("SELECT count(*) FROM t WHERE id = 12"), "1");
  // A statement that fails when run at once, outside a savepoint, spoils
  // the transaction: it is rolled back, so that the caller learns it is gone.
  c->execute("BEGIN");
  EXPECT_THROW(c->prepare("SELECT 1 / (id - id) FROM t")->step(), vlt::StorageError);
  EXPECT_FALSE(c->inTransaction());
}

// The server backend of a client dies inside a transaction, and while it
// commits (a deferred trigger holds the commit open): the client throws, can
// roll back, and the database holds the state before or after, whole.
TEST_F(PostgreSQLTest, AServerBackendKilledInATransactionOrItsCommitLeavesBeforeOrAfter) {
  // Names of this process alone: another suite may share the server.
  const std::string pid = std::to_string(::getpid());
  Repo victim;
  victim.open(with("application_name=victim" + pid), "", waiting(5));
  create(victim, 1);
  victim.beginTransaction();
  for (unsigned n = 2; n <= 50; ++n) create(victim, n);
  terminate("victim" + pid);
  const std::string lost = messageOf<vlt::StorageError>(
      [&] { victim.defaultDataModel().countObjects(victim.metamodel().findClass("test.Item")); });
  EXPECT_THAT(lost, AllOf(HasSubstr("SQLSTATE 08006"), HasSubstr("connection"), HasSubstr("INSERT INTO vlt_object")));
  EXPECT_TRUE(victim.inTransaction()) << "the caller ends the transaction";
  victim.rollbackTransaction();
  EXPECT_EQ(stored(), 1u);
  EXPECT_THROW(create(victim, 52), vlt::StorageError) << "the connection stays lost";
  victim.close();

  victim.open(with("application_name=committer" + pid), "", waiting(5));
  admin("CREATE FUNCTION linger() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(2); RETURN NULL; "
        "END $$; CREATE CONSTRAINT TRIGGER linger AFTER INSERT ON vlt_object DEFERRABLE INITIALLY DEFERRED "
        "FOR EACH ROW WHEN (get_byte(NEW.uuid, 15) = 100) EXECUTE FUNCTION linger()");
  victim.beginTransaction();
  for (unsigned n = 60; n <= 100; ++n) create(victim, n);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    terminate("committer" + pid);
  });
  EXPECT_THROW(victim.commitTransaction(), vlt::StorageError);
  killer.join();
  const std::size_t after = stored();
  EXPECT_TRUE(after == 1u || after == 42u) << after << " objects";
  EXPECT_FALSE(victim.inTransaction());
}

// The rows of a plain INSERT go out as binary COPY data (that each stored
// form comes back as it was bound, ValueTest checks through the repository).
// Enough rows to need several COPYs, one of them still unanswered when a
// read, an upsert or a savepoint comes; each sees the rows written before it.
// Then rows of many tables, each too few for a COPY of its own, which go out
// together once they would hold too much memory, without waiting for a read.
TEST_F(PostgreSQLTest, RowsSentInBulkAreSeenByTheNextReadAndGoOutBeforeTheyFillTheMemory) {
  std::unique_ptr<vlt::sql::Connection> c = connection();
  c->execute("CREATE TABLE t (id BIGINT PRIMARY KEY, s BYTEA, b BYTEA)");
  auto insert = c->prepare("INSERT INTO t (id, b) VALUES (?1, ?2)");
  auto upsert = c->prepare("INSERT INTO t (id, s) VALUES (?1, ?2) ON CONFLICT (id) DO UPDATE SET s = excluded.s");
  auto count = c->prepare("SELECT count(*) FROM t");
  const std::string blob(216, 'b');
  const auto seen = [&] {
    vlt::sql::StatementUse s(*count);
    return s->step() ? s->columnInt64(0) : -1;
  };
  c->execute("BEGIN");
  insertRows(*insert, 1, 3000, blob);
  EXPECT_EQ(seen(), 3000) << "a read sees the rows written before it";
  insertRows(*insert, 3001, 6000, blob);
  insertRows(*upsert, 6000, 6000, "upserted");  // its table's rows went out before it
  insertRows(*insert, 6001, 9000, blob);
  c->savepoint();
  insertRows(*insert, 9001, 9100, blob);
  c->rollbackToSavepoint();
  EXPECT_EQ(seen(), 9000);
  c->execute("COMMIT");
  EXPECT_EQ(admin("SELECT count(*) || ' ' || max(id) || ' ' || string_agg(convert_from(s, 'UTF8'), ',') FROM t "
                  "WHERE b = decode(repeat('62', 216), 'hex')"),
            "9000 9000 upserted");

  std::size_t copies = 0;
  c->setTrace([](void* to, const char* sql) { *static_cast<std::size_t*>(to) += std::strncmp(sql, "COPY ", 5) == 0; },
              &copies);
  const std::string wide(450, 'x');
  c->execute("BEGIN");
  std::vector<std::unique_ptr<vlt::sql::Statement>> inserts;
  for (int t = 0; t < 10; ++t) {
    const std::string table = "many" + std::to_string(t);
    c->execute("CREATE TABLE " + table + " (id BIGINT PRIMARY KEY, b BYTEA)");
    inserts.push_back(c->prepare("INSERT INTO " + table + " (id, b) VALUES (?1, ?2)"));
  }
  for (int n = 0; n < 1000; ++n) {  // about 470 KiB a table: short of a COPY of its own
    for (auto& many : inserts) insertRows(*many, n, n, wide);
  }
  EXPECT_GE(copies, 10u) << "every table's rows went out without a read";
  c->execute("COMMIT");
  EXPECT_EQ(admin("SELECT count(*) FROM many0") + admin("SELECT count(*) FROM many9"), "10001000");
}

// A bulk load defers the indexes of the tables its transaction made, which
// no other session sees, and only theirs: a reader of a table that existed
// before is never kept waiting. They come back before a read, at the latest
// at the commit, made from the rows then present (not for a table a
// savepoint's rollback took back, again when one took them back), and a
// rollback forgets them.
TEST_F(PostgreSQLTest, OnlyTheIndexesOfTablesTheTransactionMadeAreDeferred) {
  std::unique_ptr<vlt::sql::Connection> c = connection();
  std::string sent;
  c->setTrace([](void* to, const char* sql) { *static_cast<std::string*>(to) += std::string(sql) + "\n"; }, &sent);
  const auto run = [&](const std::string& sql) {
    auto s = c->prepare(sql);
    while (s->step()) {
    }
  };
  const auto indexes = [&] {
    auto s = c->prepare("SELECT string_agg(CAST(indexname AS TEXT), ' ' ORDER BY indexname) FROM pg_indexes "
                        "WHERE schemaname = current_schema() AND tablename IN ('old', 'a', 'kept', 'b', 'late')");
    return s->step() ? std::string(s->columnText(0)) : std::string();
  };
  const auto rows = [&](const char* table, int from, int to) {
    insertRows(*c->prepare(std::string("INSERT INTO ") + table + " (id, v) VALUES (?1, ?2)"), from, to);
  };
  c->execute("CREATE TABLE old (id BIGINT PRIMARY KEY, v BIGINT)");
  c->execute("CREATE INDEX old_v ON old (v)");
  c->execute("BEGIN");
  EXPECT_FALSE(c->deferIndexes({}, false)) << "no table of its own yet";
  c->execute("CREATE INDEX old_w ON old (v, id)");
  for (const char* table : {"a", "kept"}) {
    c->execute(std::string("CREATE TABLE ") + table + " (id BIGINT PRIMARY KEY, v BIGINT)");
    c->execute(std::string("CREATE INDEX ") + table + "_v ON " + table + " (v)");
  }
  c->execute("CREATE UNIQUE INDEX a_u ON a (v, id)");
  rows("a", 1, 100);
  rows("old", 1, 100);
  sent.clear();
  ASSERT_TRUE(c->deferIndexes({"kept"}, false));
  c->execute("CREATE TABLE b (id BIGINT PRIMARY KEY, v BIGINT)");
  c->execute("CREATE INDEX b_v ON b (v)");
  c->savepoint();
  c->execute("CREATE TABLE gone (id BIGINT PRIMARY KEY, v BIGINT)");
  c->execute("CREATE INDEX gone_v ON gone (v)");
  c->execute("ALTER TABLE a ADD COLUMN w BIGINT");
  c->execute("CREATE INDEX a_w ON a (w)");
  c->rollbackToSavepoint();
  EXPECT_THAT(sent, AllOf(HasSubstr("DROP INDEX IF EXISTS a_v\n"), Not(HasSubstr("old_")), Not(HasSubstr("kept_v")),
                          Not(HasSubstr("a_u")), Not(HasSubstr("\nCREATE INDEX b_v"))));
  rows("a", 101, 200);
  rows("b", 1, 200);
  EXPECT_TRUE(c->indexesDeferred());
  EXPECT_EQ(sent.find("\nCREATE INDEX"), std::string::npos);
  EXPECT_EQ(admin("SET lock_timeout = 2000; SELECT count(*) FROM old WHERE v = 3"), "0") << "never waits";
  EXPECT_EQ(indexes(), "a_pkey a_u a_v b_pkey b_v kept_pkey kept_v old_pkey old_v old_w") << "made before the read";
  EXPECT_FALSE(c->indexesDeferred());
  run("SELECT count(*) FROM b WHERE v = 3");
  c->execute("COMMIT");
  EXPECT_EQ(admin("SELECT count(*) FROM a WHERE v = 3") + admin("SELECT count(*) FROM b WHERE v = 3"), "2929");

  c->execute("BEGIN");
  c->execute("CREATE TABLE late (id BIGINT PRIMARY KEY, v BIGINT)");
  ASSERT_TRUE(c->deferIndexes({}, false));
  c->execute("CREATE INDEX late_v ON late (v)");
  rows("late", 1, 50);
  c->savepoint();
  run("SELECT count(*) FROM late WHERE v = 3");  // made for it, then taken back
  c->rollbackToSavepoint();
  c->execute("COMMIT");
  EXPECT_FALSE(c->indexesDeferred());
  EXPECT_EQ(admin("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = 'late_v'"), "1")
      << "made at the commit";

  c->execute("BEGIN");
  c->execute("CREATE TABLE undone (id BIGINT PRIMARY KEY, v BIGINT)");
  ASSERT_TRUE(c->deferIndexes({}, false));
  c->execute("ROLLBACK");
  EXPECT_FALSE(c->indexesDeferred());
  c->execute("BEGIN");
  EXPECT_FALSE(c->deferIndexes({}, false)) << "what the rolled back transaction made is gone";
  c->execute("COMMIT");
}

}  // namespace
}  // namespace vlttest
