#include "receiver/receiver_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

class ReceiverStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvstore.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::string error;
        ASSERT_TRUE(store_.open(dir_ + "/receiver.db", error)) << error;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }

    static UploadDocument upload(std::vector<std::string> ids, const std::string& presentation) {
        UploadDocument document;
        document.broadcasterId = "bcast";
        document.fileIds = std::move(ids);
        document.fileText = "text of " + presentation;
        UploadEntry entry;
        entry.presentation = presentation;
        entry.start = "01/02/2021 10:00:00";
        entry.end = "01/02/2021 10:05:00";
        entry.clientId = "c\tid";
        entry.address = "10.0.0.1";
        document.entries = {entry, entry};
        return document;
    }

    std::string dir_;
    ReceiverStore store_;
};

TEST_F(ReceiverStoreTest, AFileIsStoredOnceHoweverOftenItArrives) {
    UploadMeta meta;
    meta.originalFilename = "Quorvel20210615102030.log";
    std::string error;
    EXPECT_EQ(store_.storeUpload(meta, upload({"a"}, "one"), error), ReceiverStore::StoreResult::Stored);
    EXPECT_EQ(store_.storeUpload(meta, upload({"a"}, "one"), error), ReceiverStore::StoreResult::Duplicate);
    EXPECT_EQ(store_.storeUpload(meta, upload({"a", "b"}, "two"), error), ReceiverStore::StoreResult::Stored);
    // Without a file id the text of the file decides.
    EXPECT_EQ(store_.storeUpload(meta, upload({}, "three"), error), ReceiverStore::StoreResult::Stored);
    EXPECT_EQ(store_.storeUpload(meta, upload({}, "three"), error), ReceiverStore::StoreResult::Duplicate);
    EXPECT_EQ(store_.storeUpload(meta, upload({}, "four"), error), ReceiverStore::StoreResult::Stored);
    EXPECT_EQ(store_.countUploads(), 4);

    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(store_.listSessions(rows, error)) << error;
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"bcast", "one", "01/02/2021 10:00:00", "01/02/2021 10:05:00",
                                                 "c\tid", "10.0.0.1", ""}));
    EXPECT_EQ(rows[2][1], "two");
}

TEST_F(ReceiverStoreTest, HeartbeatsAndUploadsSurviveAReopen) {
    HeartbeatDocument heartbeat;
    heartbeat.broadcasterId = "b";
    heartbeat.host = "h";
    heartbeat.kind = "wmt";
    std::string error;
    ASSERT_TRUE(store_.storeHeartbeat(heartbeat, "127.0.0.1", 0, error)) << error;
    UploadMeta meta;
    ASSERT_EQ(store_.storeUpload(meta, upload({"x"}, "p"), error), ReceiverStore::StoreResult::Stored);

    ReceiverStore again;
    ASSERT_TRUE(again.open(dir_ + "/receiver.db", error)) << error;
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(again.listHeartbeats(rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1970-01-01 00:00:00", "b", "", "h", "wmt", "", ""}));
    EXPECT_EQ(again.storeUpload(meta, upload({"x"}, "p"), error), ReceiverStore::StoreResult::Duplicate);
}

TEST(ReceiverStoreOpenTest, AnUnwritablePlaceIsAClearError) {
    ReceiverStore store;
    std::string error;
    EXPECT_FALSE(store.open("/nonexistent-dir/receiver.db", error));
    EXPECT_NE(error.find("/nonexistent-dir/receiver.db"), std::string::npos);
    UploadMeta meta;
    EXPECT_EQ(store.storeUpload(meta, UploadDocument(), error), ReceiverStore::StoreResult::Failed);
}

}  // namespace
