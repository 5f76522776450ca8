#include <testsupport/TestServer.hpp>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace testsupport {

std::string postgresqlTestUri() {
  const char* uri = std::getenv("VLT_TEST_POSTGRESQL_URI");
  if (uri == nullptr || *uri == '\0') {
    ADD_FAILURE() << "VLT_TEST_POSTGRESQL_URI is not set: run the tests through scripts/test, "
                     "or start a server with scripts/with-postgresql";
    return {};
  }
  return uri;
}

std::string postgresqlAdmin(const std::string& uri, const std::string& sql) {
  std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(uri.c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot reach the test server: " << PQerrorMessage(c.get());
    return {};
  }
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(c.get(), sql.c_str()), PQclear);
  const ExecStatusType status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r.get());
    return {};
  }
  return PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

std::string freshPostgresqlSchema() {
  static std::atomic<int> counter{0};
  const std::string base = postgresqlTestUri();
  if (base.empty()) return {};
  // Test programs run in parallel: the process id keeps their names apart.
  const std::string schema = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  postgresqlAdmin(base, "SET client_min_messages = warning; DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
  return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close();
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer() { close(); }

std::string SilentServer::uri(const std::string& parameters) const {
  return "postgresql://host:s3cret@127.0.0.1:" + std::to_string(port_) + "/db?" + parameters +
         (parameters.empty() ? "" : "&") + "sslmode=disable&gssencmode=disable";
}

void SilentServer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace testsupport
