// Every test of this folder sees local time as UTC, so that times printed
// from the process clock can be compared with fixed texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class UtcEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

const ::testing::Environment* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

}  // namespace
