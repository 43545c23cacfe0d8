// What the platform tests and the test module share.
#ifndef QV_PLATFORM_TEST_MODULE_H
#define QV_PLATFORM_TEST_MODULE_H

#include <windows.h>

// {3F2A9C41-7B1D-4E55-9A0C-1D2E3F405162}
inline const CLSID CLSID_TestModuleValue = {
    0x3F2A9C41, 0x7B1D, 0x4E55, {0x9A, 0x0C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62}};
// {3F2A9C42-7B1D-4E55-9A0C-1D2E3F405162}
inline const IID IID_ITestValue = {
    0x3F2A9C42, 0x7B1D, 0x4E55, {0x9A, 0x0C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62}};

// What every ITestValue::Value returns, so a test can tell the call reached the module's object.
constexpr LONG kTestModuleValue = 4242;

struct ITestValue : public IUnknown {
  virtual LONG STDMETHODCALLTYPE Value() = 0;
};

// Matches the signature of TestModuleLiveObjects, exported by the test module.
typedef LONG (*TestModuleLiveObjectsFn)();

#endif  // QV_PLATFORM_TEST_MODULE_H
