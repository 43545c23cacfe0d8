/*
 * Tests that writeRegistration stops at the first failing write and rolls back everything it
 * wrote, without touching another plug-in's registration. They also check that a full run writes
 * all six keys with the module path. Each test gets a fresh registry file in a temporary
 * directory, named through QV_REGISTRY, holding one foreign event-notification key.
 */
#include "plugin/registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/qv_test_os.h"
#include "tests/common/registry_keys.h"

namespace {

// The expected key paths are written out literally, so a change to the plug-in's identity
// constants shows up here as a failure.
const char kClassKey[] = "CLSID\\{7C1E5A94-3B2D-4F61-9A8E-2D4C6B1F0E37}";
const char kProgId[] = "Quorvel.WindowsMediaServerPlugin.1";
const char kEventKey[] =
    "Software\\Microsoft\\NetShow\\Servers\\Default\\Event Notification\\QVWimpPlugin";
const char kOtherPluginKey[] =
    "Software\\Microsoft\\NetShow\\Servers\\Default\\Event Notification\\OtherPlugin";

// A registry file of its own, holding another plug-in's registration that no
// rollback may touch.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory = qvtestos::makeTempDirectory("qvregistration-");
        ASSERT_FALSE(directory.empty());
        // Points the registry at a file inside the fresh directory, so that test runs do not share
        // entries.
        setenv("QV_REGISTRY", (directory + "/registry.reg").c_str(), 1);
        const char other[] = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
        // sizeof other includes the terminator, as the REG_SZ writes in writeRegistration do.
        ASSERT_TRUE(writeRegistryValue(HKEY_LOCAL_MACHINE, kOtherPluginKey, "CLSID", REG_SZ,
                                       reinterpret_cast<const BYTE*>(other), sizeof other));
    }
    void TearDown() override
    {
        unsetenv("QV_REGISTRY");
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    std::string directory;
};

// A write that fails part-way: everything written before it is removed, and
// nothing of anyone else's.
TEST_F(RegistrationTest, AFailedWriteRollsBackWhatWasWritten)
{
    const std::string path = "/opt/plugins/wmt_qvaudit.dll";
    const std::vector<std::pair<HKEY, std::string>> keys = {
        {HKEY_CLASSES_ROOT, kClassKey},
        {HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\InprocServer32"},
        {HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\ProgID"},
        {HKEY_CLASSES_ROOT, kProgId},
        {HKEY_CLASSES_ROOT, std::string(kProgId) + "\\CLSID"},
        {HKEY_LOCAL_MACHINE, kEventKey},
    };
    // Each pass fails a different write, from the second to the twelfth. Because a rollback leaves
    // none of the six keys behind, every pass starts from the same registry.
    for (int failing = 2; failing <= 12; ++failing) {
        SCOPED_TRACE("write " + std::to_string(failing) + " fails");
        int attempts = 0;
        HRESULT hr = writeRegistration(
            path, [&](HKEY root, const std::string& key, const char* name, DWORD type,
                      const BYTE* data, DWORD size) {
                // Every call is counted, so the check below proves that no write was tried after
                // the failing one.
                if (++attempts == failing)
                    return false;
                return writeRegistryValue(root, key, name, type, data, size);
            });
        EXPECT_EQ(SELFREG_E_CLASS, hr);
        EXPECT_EQ(failing, attempts) << "the writes stop at the first failure";
        for (const auto& key : keys)
            EXPECT_FALSE(keyExists(key.first, key.second)) << key.second;
        // The foreign key under the same parent must survive every rollback.
        EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kOtherPluginKey));
    }

    int attempts = 0;
    EXPECT_EQ(S_OK, writeRegistration(path, [&](HKEY root, const std::string& key, const char* name,
                                                 DWORD type, const BYTE* data, DWORD size) {
                  ++attempts;
                  return writeRegistryValue(root, key, name, type, data, size);
              }));
    // Twelve writes: six values under the class and ProgID keys, and six under the
    // event-notification key.
    EXPECT_EQ(12, attempts);
    for (const auto& key : keys)
        EXPECT_TRUE(keyExists(key.first, key.second)) << key.second;
    char registered[MAX_PATH] = {0};
    LONG size = sizeof registered;
    // The InprocServer32 default value must hold the module path exactly as it was passed in.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueA(HKEY_CLASSES_ROOT,
                                            (std::string(kClassKey) + "\\InprocServer32").c_str(),
                                            registered, &size));
    EXPECT_EQ(path, registered);
    EXPECT_EQ(S_OK, unregisterPlugin());
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, kOtherPluginKey));
}

}  // namespace
