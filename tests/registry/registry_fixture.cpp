/*
 * Reads the cluster's connection settings from the environment once, writes a test's service and
 * password files and points libpq at them, and wraps a bare libpq connection for statements
 * outside the registry's API. TheServer must run before WriteServiceFiles, because it takes the
 * password that the password file then carries and removes it from the environment.
 */
#include "tests/registry/registry_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace registry_fixture {

const Server* TheServer() {
  // The lambda runs only on the first call. The Server is allocated and never freed, so the
  // returned pointer stays valid for the whole process.
  static const Server* server = []() -> const Server* {
    const char* host = std::getenv("PGHOST");
    const char* port = std::getenv("PGPORT");
    const char* user = std::getenv("PGUSER");
    const char* password = std::getenv("PGPASSWORD");
    if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
      return nullptr;
    }
    // PGDATABASE is optional and defaults to postgres; any of the other four missing gives null.
    const char* db = std::getenv("PGDATABASE");
    auto* s = new Server{host, port, user, password, db != nullptr ? db : "postgres"};
    // Unset after copying, so that connections find passwords only in the password file written
    // later.
    unsetenv("PGPASSWORD");
    return s;
  }();
  return server;
}

void WriteServiceFiles(const std::filesystem::path& dir, const Server& server,
                       const std::string& database,
                       const std::vector<std::pair<std::string, std::string>>& logins) {
  {
    // Both streams close at the end of this block, flushing them before chmod and setenv below.
    std::ofstream service(dir / "pg_service.conf");
    auto entry = [&](const std::string& name, const std::string& user, const std::string& db) {
      service << "[" << name << "]\nhost=" << server.host << "\nport=" << server.port
              << "\ndbname=" << db << "\nuser=" << user << "\nsslmode=disable\n\n";
    };
    entry("bootstrap", server.user, server.database);
    entry("admin", server.user, database);
    for (const auto& [name, role] : logins) entry(name, role, database);
    // Port 1 on loopback, so a connection to this service fails.
    service << "[nowhere]\nhost=127.0.0.1\nport=1\ndbname=x\nuser=x\n";
    std::ofstream pgpass(dir / "pgpass");
    pgpass << "*:*:*:" << server.user << ":" << server.password << "\n";
    for (const auto& login : logins) {
      pgpass << "*:*:*:" << login.second << ":pw-" << login.second << "\n";
    }
  }
  // libpq ignores a password file that group or others can read.
  chmod((dir / "pgpass").c_str(), 0600);
  setenv("PGSERVICEFILE", (dir / "pg_service.conf").c_str(), 1);
  setenv("PGPASSFILE", (dir / "pgpass").c_str(), 1);
}

Raw::Raw(const std::string& service) : conn_(PQconnectdb(("service=" + service).c_str())) {}

Raw::~Raw() { PQfinish(conn_); }

bool Raw::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

// Both command success and row-returning success give ""; a failure without a SQLSTATE gives "?".
std::string Raw::Exec(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  std::string state;
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    state = code != nullptr ? code : "?";
  }
  PQclear(r);
  return state;
}

// A successful statement that returns no row also gives "<error: ...>", here with libpq's empty
// message: "<error: >".
std::string Raw::Value(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                      ? (PQgetisnull(r, 0, 0) ? "" : PQgetvalue(r, 0, 0))
                      : "<error: " + std::string(PQresultErrorMessage(r)) + ">";
  PQclear(r);
  return v;
}

}  // namespace registry_fixture
