/*
 * Makes and drops one throwaway database per test through libpq. The server url is the first line
 * of the file named by QV_TEST_POSTGRESQL. The constructor connects to that url, drops any
 * leftover database of the generated name and creates a fresh one, and the destructor reconnects
 * to drop it. Each step opens its own short-lived Connection, and failures carry their reason back
 * in `why`.
 */
#include "tests/common/postgresql_test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

const char kUrlFileVariable[] = "QV_TEST_POSTGRESQL";

struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
typedef std::unique_ptr<PGconn, ConnectionCloser> Connection;

// The server's url, or the empty text with the reason in `why`.
std::string serverUrl(std::string& why)
{
    const char* file = std::getenv(kUrlFileVariable);
    if (file == nullptr || *file == '\0') {
        why = std::string(kUrlFileVariable) + " is not set (run the test through ctest, which starts the server)";
        return "";
    }
    std::ifstream in(file);
    std::string url;
    if (!std::getline(in, url) || url.empty()) {
        why = std::string("no server url in ") + file + " (did the postgresql.start test run?)";
        return "";
    }
    return url;
}

Connection connect(const std::string& url, std::string& why)
{
    // PQconnectdb returns null only when it cannot allocate. A failed connection still needs
    // PQfinish, which reset() performs, so callers get null in both failure cases.
    Connection connection(PQconnectdb(url.c_str()));
    if (!connection) {
        why = "out of memory";
    } else if (PQstatus(connection.get()) != CONNECTION_OK) {
        why = "cannot connect to " + url + ": " + PQerrorMessage(connection.get());
        connection.reset();
    }
    return connection;
}

bool execute(PGconn* connection, const std::string& sql, std::string& why)
{
    PGresult* result = PQexec(connection, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok)
        why = sql + ": " + PQresultErrorMessage(result);
    PQclear(result);
    return ok;
}

}  // namespace

bool PostgresqlTestDatabase::available(std::string& why)
{
    const std::string url = serverUrl(why);
    return !url.empty() && connect(url, why) != nullptr;
}

bool PostgresqlTestDatabase::required()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

std::string PostgresqlTestDatabase::urlWithDatabase(const std::string& url, const std::string& database)
{
    const std::string::size_type scheme = url.find("://");
    const std::string::size_type hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::string::size_type query = url.find('?', hostStart);
    const std::string::size_type pathStart = url.find('/', hostStart);
    const std::string::size_type hostEnd = pathStart < query ? pathStart : query;
    const std::string rest = query == std::string::npos ? "" : url.substr(query);
    return url.substr(0, hostEnd == std::string::npos ? url.size() : hostEnd) + "/" + database + rest;
}

PostgresqlTestDatabase::PostgresqlTestDatabase()
{
    // The counter is shared by every instance and thread, so databases made in one process differ
    // in their suffix, while the process id separates concurrent processes.
    static std::atomic<unsigned> counter(0);
    std::string why;
    serverUrl_ = serverUrl(why);
    if (serverUrl_.empty())
        throw std::runtime_error(why);
    name_ = "qvt_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    url_ = urlWithDatabase(serverUrl_, name_);
    Connection connection = connect(serverUrl_, why);
    // A database of the same name can only be a crashed run's whose process
    // id this one reuses: it is nobody's any more.
    // template0 is never connected to, so concurrent creations never find it in use.
    if (!connection || !execute(connection.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", why) ||
        !execute(connection.get(), "CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8'", why))
        throw std::runtime_error(why);
}

PostgresqlTestDatabase::~PostgresqlTestDatabase()
{
    std::string why;
    Connection connection = connect(serverUrl_, why);
    // Failure is reported through ADD_FAILURE, because an exception leaving a destructor would end
    // the program; WITH (FORCE) ends connections still open on the database.
    if (!connection || !execute(connection.get(), "DROP DATABASE " + name_ + " WITH (FORCE)", why))
        ADD_FAILURE() << "the test database " << name_ << " was not dropped: " << why;
}
