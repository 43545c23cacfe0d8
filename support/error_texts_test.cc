/*
 * Checks the exact HRESULT text, the fixed catalogue strings byte for byte, and how QVException
 * keeps its message through null input, copying and throwing.
 */
#include "support/error_texts.h"

#include "support/qv_exception.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ErrorTextsTest, HResultTextsShowTheThirtyTwoBitPatternInUpperCase) {
    struct Case {
        HRESULT hr;
        const char* expected;
    } cases[] = {
        {E_UNEXPECTED, "Unknown HRESULT error  HRESULT error condition : 0x8000FFFF"},
        {E_OUTOFMEMORY, "Unknown HRESULT error  HRESULT error condition : 0x8007000E"},
        {S_OK, "Unknown HRESULT error  HRESULT error condition : 0x0"},
        {static_cast<HRESULT>(0x1abc), "Unknown HRESULT error  HRESULT error condition : 0x1ABC"},
        {static_cast<HRESULT>(-1), "Unknown HRESULT error  HRESULT error condition : 0xFFFFFFFF"},
    };
    // %X adds no leading zeros: S_OK prints "0", 0x1abc prints "1ABC", and -1 prints the eight
    // digits FFFFFFFF.
    for (const Case& c : cases) {
        // Starting from "left over" shows that describeHResult replaces the string rather than
        // appending.
        std::string out = "left over";
        describeHResult(c.hr, out);
        EXPECT_EQ(out, c.expected);
    }

    std::string out;
    // A caller-chosen lead replaces "Unknown HRESULT error"; the rest of the text stays the same.
    formatHResult("Media Server failed to provide the PropertyMap for the user", E_FAIL, out);
    EXPECT_EQ(out, "Media Server failed to provide the PropertyMap for the user"
                   "  HRESULT error condition : 0x80004005");
}

// Peers and operators match these texts; a "corrected" spelling would
// break them.
TEST(ErrorTextsTest, CatalogueTextsAreExact) {
    struct Case {
        const char* actual;
        const char* expected;
    } cases[] = {
        {encryptionSetupFailedText(), "Cound not create algorithm object for encryption."},
        {decryptionSetupFailedText(), "Could not create algorithm object for decryption."},
        {broadcasterIdNotSetText(), "Error in qvaudit.cfg.  Field BroadcasterId is not set"},
        {broadcasterPasswordNotSetText(), "Error in qvaudit.cfg.  Field BroadcasterPassword is not set"},
        {lowMemoryText(), "Low memory!"},
        {hresultConditionText(), "  HRESULT error condition : 0x"},
        {unhandledExceptionText(), "Unhandled exception"},
        {diskSpaceLowText(), "Disk space getting low, no longer logging client information"},
    };
    // EXPECT_STREQ compares contents, so a change of spelling or spacing in any text fails here.
    for (const Case& c : cases) EXPECT_STREQ(c.actual, c.expected);
}

TEST(ErrorTextsTest, ExceptionsCarryTheirMessage) {
    EXPECT_STREQ(QVException().what(), "");
    // A null C string gives an empty message.
    EXPECT_STREQ(QVException(static_cast<const char*>(nullptr)).what(), "");
    QVException original(std::string("disk gone"));
    QVException copy = original;
    EXPECT_STREQ(copy.what(), "disk gone");
    // Thrown as the derived type and caught as QVException, the object keeps both its message and
    // its dynamic type.
    try {
        throw QVWIMPNoDataException("no value");
    } catch (const QVException& e) {
        EXPECT_STREQ(e.what(), "no value");
        EXPECT_NE(dynamic_cast<const QVWIMPNoDataException*>(&e), nullptr);
    }
}

}  // namespace
