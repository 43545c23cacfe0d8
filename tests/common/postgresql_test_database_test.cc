/*
 * Exercises PostgresqlTestDatabase against a live server when one is available: databases are
 * distinct and isolated, and gone after destruction even with a connection still open. Without a
 * server, the helpers report why, the constructor throws and QV_REQUIRE_POSTGRESQL fails under CI.
 * urlWithDatabase is checked on plain strings. The file keeps its own libpq helpers, so its checks
 * do not pass through the code under test.
 */
#include "tests/common/postgresql_test_database.h"

#include <gtest/gtest-spi.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
typedef std::unique_ptr<PGconn, ConnectionCloser> Connection;

Connection open(const std::string& url)
{
    Connection connection(PQconnectdb(url.c_str()));
    // A failed open is a non-fatal failure that still returns the connection, so the later queries
    // on it return error texts instead of crashing.
    EXPECT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
    return connection;
}

// The first value of the query's first row ("" for SQL NULL), or "error: ..." when it failed.
std::string value(PGconn* connection, const std::string& sql)
{
    PGresult* result = PQexec(connection, sql.c_str());
    std::string text;
    // Both statuses count as success, so statements without rows, such as CREATE TABLE, give the
    // empty text.
    if (PQresultStatus(result) != PGRES_TUPLES_OK && PQresultStatus(result) != PGRES_COMMAND_OK)
        text = std::string("error: ") + PQresultErrorMessage(result);
    else if (PQntuples(result) > 0)
        text = PQgetvalue(result, 0, 0);
    PQclear(result);
    return text;
}

TEST(PostgresqlTestDatabaseTest, EachIsItsOwnAndADroppedOneIsGoneWhoeverStillHeldIt)
{
    QV_REQUIRE_POSTGRESQL();
    std::string first, second;
    Connection held;
    {
        PostgresqlTestDatabase a, b;
        first = a.name();
        second = b.name();
        ASSERT_NE(first, second);
        ASSERT_NE(a.url(), b.url());

        held = open(a.url());
        ASSERT_EQ(value(held.get(), "SELECT current_database()"), first);
        ASSERT_EQ(value(held.get(), "CREATE TABLE only_here (x integer)"), "");
        Connection other = open(b.url());
        EXPECT_EQ(value(other.get(), "SELECT current_database()"), second);
        // to_regclass gives SQL NULL for an unknown name, which value() turns into "", so a table
        // made in a is not visible from b.
        EXPECT_EQ(value(other.get(), "SELECT to_regclass('only_here')::text"), "");
        EXPECT_EQ(value(held.get(), "SELECT to_regclass('only_here')::text"), "only_here");
    }
    // `held` is still open on the first: the drop must not have waited for it or given up.
    PostgresqlTestDatabase vantage;
    Connection look = open(vantage.url());
    EXPECT_EQ(value(look.get(), "SELECT count(*) FROM pg_database WHERE datname IN ('" + first + "', '" + second +
                                    "')"),
              "0");
    // rfind at position 0 tests for the "error: " prefix; the query must fail because the forced
    // drop ended the held connection.
    EXPECT_EQ(value(held.get(), "SELECT 1").rfind("error: ", 0), 0u) << "the dropped database still answers";
}

// Restores an environment variable when the test ends.
class ScopedVariable {
public:
    // The old value is copied before the environment changes, since the pointer from getenv need
    // not stay valid afterwards; a null value unsets the variable.
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Points at the caller's text, which must outlive this object.
    const char* name_;
    bool had_;
    std::string old_;
};

void requireServer()
{
    // FAIL and GTEST_SKIP return from the enclosing function, so the macro sits in a void function
    // of its own that EXPECT_FATAL_FAILURE can run.
    QV_REQUIRE_POSTGRESQL();
}

// Without a server a test is skipped, except under CI, where it fails: a
// fixture that never started must not pass for a run of the store tests.
TEST(PostgresqlTestDatabaseTest, WithoutAServerItSaysWhyAndMakesNothing)
{
    const std::string urlFile = testing::TempDir() + "qvt_url_" + std::to_string(getpid());
    struct Case {
        const char* what;
        const char* fileText;  // nullptr: the variable is unset
        const char* reason;
    } cases[] = {
        {"unset", nullptr, "QV_TEST_POSTGRESQL is not set"},
        {"empty file", "", "no server url in"},
        {"nothing listening", "postgresql://postgres@127.0.0.1:1/postgres\n", "cannot connect to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fileText) {
            std::ofstream(urlFile) << c.fileText;
        }
        ScopedVariable variable("QV_TEST_POSTGRESQL", c.fileText ? urlFile.c_str() : nullptr);
        std::string why;
        EXPECT_FALSE(PostgresqlTestDatabase::available(why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_THROW(PostgresqlTestDatabase(), std::runtime_error);
        // CI is set only after the skip-mode checks and is undone at the end of each pass, before
        // the variable it was set under.
        ScopedVariable ci("CI", "true");
        EXPECT_FATAL_FAILURE(requireServer(), c.reason);
    }
    std::remove(urlFile.c_str());
}

TEST(PostgresqlTestDatabaseTest, UrlWithDatabaseKeepsEverythingButTheDatabase)
{
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"postgresql://postgres@127.0.0.1:5432/postgres", "postgresql://postgres@127.0.0.1:5432/qvt_1"},
        {"postgresql://postgres@127.0.0.1:5432", "postgresql://postgres@127.0.0.1:5432/qvt_1"},
        {"postgresql://u@h:1/db?sslmode=disable&connect_timeout=5",
         "postgresql://u@h:1/qvt_1?sslmode=disable&connect_timeout=5"},
        {"postgresql://u@h:1?application_name=x", "postgresql://u@h:1/qvt_1?application_name=x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PostgresqlTestDatabase::urlWithDatabase(c.url, "qvt_1"), c.expected) << c.url;
}

}  // namespace
