// What the registry's tests share: the throw-away PostgreSQL cluster scripts/with-postgres.sh
// started, a test's private service and password files (the way a station reaches its
// registry), and a plain connection for what only an administrator (or an intruder) would type.
#pragma once

#include <libpq-fe.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace registry_fixture {

struct Server {
  std::string host, port, user, password, database;
};

// The cluster pg_virtualenv started, read once before the tests change the environment; then
// PGPASSWORD is unset, so that every login finds its password in its own file. Null outside
// scripts/with-postgres.sh.
const Server* TheServer();

// Writes DIR/pg_service.conf and DIR/pgpass (mode 0600) and points libpq at them (PGSERVICEFILE,
// PGPASSFILE). Services: "bootstrap" (the cluster's user on its own database), "admin" (the
// cluster's user on `database`), one per login {service, role} on `database` whose password is
// "pw-ROLE", and "nowhere" (no server listens there).
void WriteServiceFiles(const std::filesystem::path& dir, const Server& server,
                       const std::string& database,
                       const std::vector<std::pair<std::string, std::string>>& logins);

// A plain connection to a service.
class Raw {
 public:
  explicit Raw(const std::string& service);
  ~Raw();
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const;
  // The SQLSTATE of the statement's error, or "" when it succeeded.
  std::string Exec(const std::string& sql);
  // The first value of the statement's first row ("" for NULL), or "<error: ...>".
  std::string Value(const std::string& sql);
  PGconn* get() { return conn_; }

 private:
  PGconn* conn_;
};

}  // namespace registry_fixture
