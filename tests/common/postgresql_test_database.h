// A database of its own for one test, on the PostgreSQL server that ctest
// starts for the tests marked with qv_use_postgresql.
#ifndef QV_TESTS_COMMON_POSTGRESQL_TEST_DATABASE_H
#define QV_TESTS_COMMON_POSTGRESQL_TEST_DATABASE_H

#include <gtest/gtest.h>

#include <string>

// Creates an empty database named qvt_<pid>_<counter> on the server whose url
// the file named by the environment variable QV_TEST_POSTGRESQL holds, and
// drops it again (whoever is still connected) when destroyed. Construction
// throws std::runtime_error with the reason when the server cannot be used or
// the database cannot be made; a failed drop is reported as a test failure.
// Any thread may make one; each holds no connection between its calls.
class PostgresqlTestDatabase {
public:
    PostgresqlTestDatabase();
    ~PostgresqlTestDatabase();
    PostgresqlTestDatabase(const PostgresqlTestDatabase&) = delete;
    PostgresqlTestDatabase& operator=(const PostgresqlTestDatabase&) = delete;

    // The url that opens this database.
    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }

    // True when the server answers; otherwise false with the reason in `why`.
    static bool available(std::string& why);
    // True when the environment asks for every test to run (CI is set): an
    // unavailable server is then a failure, not a reason to skip.
    static bool required();
    // `url` with its database replaced by `database` (user, host, port and
    // parameters kept).
    static std::string urlWithDatabase(const std::string& url, const std::string& database);

private:
    std::string serverUrl_;
    std::string name_;
    std::string url_;
};

// Skips the test when no server can be used, or fails it when one is required.
// Use in a test body or a fixture's SetUp.
#define QV_REQUIRE_POSTGRESQL()                                       \
    do {                                                              \
        std::string qvPostgresqlWhy_;                                 \
        if (!PostgresqlTestDatabase::available(qvPostgresqlWhy_)) {   \
            if (PostgresqlTestDatabase::required())                   \
                FAIL() << "PostgreSQL: " << qvPostgresqlWhy_;         \
            GTEST_SKIP() << "PostgreSQL: " << qvPostgresqlWhy_;       \
        }                                                             \
    } while (0)

#endif
