#ifndef QV_RECEIVER_TESTING_STORE_FIXTURE_H
#define QV_RECEIVER_TESTING_STORE_FIXTURE_H

// A fresh store of the kind the test is given, and the small hands tests use
// on it: uploads prepared from a body, listings, and SQL run behind the
// store's back.
#include "receiver/store/receiver_store.h"
#include "receiver/testing/store_test_kinds.h"
#include "receiver/testing/temp_dir.h"
#include "receiver/testing/upload_fixture.h"
#include "tests/common/postgresql_test_database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

// An SQL text for each store: the two dialects differ where a test reaches
// behind the store's back.
struct Sql {
    std::string sqlite;
    std::string postgresql;
};

// The store the parameter names: an SQLite file in a fresh folder, or a fresh
// database on the test PostgreSQL server.
class StoreFixture : public ::testing::TestWithParam<StoreLocation::Kind> {
protected:
    void SetUp() override {
        if (GetParam() == StoreLocation::Kind::Postgresql) {
            QV_REQUIRE_POSTGRESQL();
            database_.reset(new PostgresqlTestDatabase());
            location_.kind = StoreLocation::Kind::Postgresql;
            location_.target = database_->url();
        } else {
            location_ = StoreLocation::dataDirectory(dir_);
        }
        store_ = reopen();
        ASSERT_TRUE(store_);
    }
    void TearDown() override {
        store_.reset();
        database_.reset();
    }

    std::unique_ptr<ReceiverStore> reopen() {
        std::string error;
        std::unique_ptr<ReceiverStore> store = openReceiverStore(location_, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    PreparedUpload prepare(const std::string& broadcaster, const std::string& body,
                           const std::string& name = "Quorvel20210615102030.log", int64_t receivedAt = 0) {
        UploadMeta meta;
        meta.broadcasterHeader = broadcaster;
        meta.originalFilename = name;
        meta.receivedAt = receivedAt;
        UploadDocument document;
        PasswordField password;
        parseUpload(body, markup_, document, &password);
        PreparedUpload upload;
        std::string error;
        EXPECT_TRUE(ReceiverStore::prepareUpload(meta, body, password, document, upload, error)) << error;
        return upload;
    }

    ReceiverStore::StoreResult store(const std::string& broadcaster, const std::string& body,
                                     int64_t receivedAt = 0) {
        std::string error;
        return store_->storeUpload(prepare(broadcaster, body, "Quorvel20210615102030.log", receivedAt), nullptr,
                                   error);
    }

    // Runs SQL on the database from another connection, as an outside hand
    // would, and gives the first column of the last row it returned.
    std::string tamper(const Sql& sql) {
        std::string last;
        if (GetParam() == StoreLocation::Kind::Sqlite) {
            sqlite3* db = nullptr;
            EXPECT_EQ(sqlite3_open(location_.target.c_str(), &db), SQLITE_OK);
            const char* rest = sql.sqlite.c_str();
            while (*rest != '\0') {
                sqlite3_stmt* statement = nullptr;
                const char* tail = nullptr;
                if (sqlite3_prepare_v2(db, rest, -1, &statement, &tail) != SQLITE_OK) {
                    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << rest;
                    break;
                }
                int step;
                while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
                    const void* bytes = sqlite3_column_blob(statement, 0);
                    last.assign(bytes ? static_cast<const char*>(bytes) : "", sqlite3_column_bytes(statement, 0));
                }
                EXPECT_EQ(step, SQLITE_DONE) << sqlite3_errmsg(db);
                sqlite3_finalize(statement);
                rest = tail;
            }
            sqlite3_close(db);
        } else {
            PGconn* connection = PQconnectdb(location_.target.c_str());
            EXPECT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
            // One statement: binary results, so bytes come back as they are; several: as text.
            bool several = sql.postgresql.find(';') != std::string::npos;
            PGresult* result = several ? PQexec(connection, sql.postgresql.c_str())
                                       : PQexecParams(connection, sql.postgresql.c_str(), 0, nullptr, nullptr,
                                                      nullptr, nullptr, 1);
            EXPECT_TRUE(PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK)
                << PQresultErrorMessage(result) << " in " << sql.postgresql;
            if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
                int row = PQntuples(result) - 1;
                last.assign(PQgetvalue(result, row, 0), PQgetlength(result, row, 0));
            }
            PQclear(result);
            PQfinish(connection);
        }
        return last;
    }
    std::string tamper(const std::string& both) { return tamper(Sql{both, both}); }

    std::vector<std::vector<std::string>> sessions() {
        std::vector<std::vector<std::string>> rows;
        std::string error;
        EXPECT_TRUE(store_->listSessions(rows, error)) << error;
        return rows;
    }

    bool check(std::vector<std::string>& problems) {
        std::string summary;
        return store_->check(markup_, problems, summary);
    }

    TempDir temp_{"qvstore"};
    const std::string dir_ = temp_.path();
    std::unique_ptr<PostgresqlTestDatabase> database_;
    StoreLocation location_;
    Markup markup_ = Markup::fromScrambledTable();
    std::unique_ptr<ReceiverStore> store_;
};

// An upload body of broadcaster with entries entries tagged tag, password "pw".
inline std::string body(const std::string& broadcaster, const std::string& fileId, int entries, const std::string& tag) {
    return upload_fixture::uploadBody(broadcaster, "pw", upload_fixture::logFile(fileId, upload_fixture::entries(entries, tag)));
}

#endif
