#ifndef QV_RECEIVER_TESTING_STORE_TEST_KINDS_H
#define QV_RECEIVER_TESTING_STORE_TEST_KINDS_H

// For tests that run on both stores: the store kind as a test parameter.
#include "receiver/store/receiver_store.h"

#include <gtest/gtest.h>

#include <ostream>

// Names the store in test output.
inline void PrintTo(const StoreLocation::Kind& kind, std::ostream* out) {
    *out << (kind == StoreLocation::Kind::Sqlite ? "SQLite" : "PostgreSQL");
}

// The suffix of a test's name.
inline std::string storeKindName(const ::testing::TestParamInfo<StoreLocation::Kind>& info) {
    return info.param == StoreLocation::Kind::Sqlite ? "Sqlite" : "Postgresql";
}

#endif
