// qvregsvr [/u] MODULE
// Loads an in-process COM server and calls its DllRegisterServer (or, with /u,
// DllUnregisterServer). Prints the HRESULT; exits 0 on success, 1 when the call
// fails, 2 when the module cannot be loaded or lacks the export, 64 on bad usage.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>

namespace {

typedef HRESULT(STDAPICALLTYPE* RegistrationFunction)();

int usage()
{
    std::fprintf(stderr,
                 "usage: qvregsvr [/u] MODULE\n"
                 "  Calls the module's DllRegisterServer, or with /u its DllUnregisterServer,\n"
                 "  against the registry named by QV_REGISTRY.\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv)
{
    bool unregister = false;
    const char* module = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0)
            unregister = true;
        else if (module == nullptr)
            module = argv[i];
        else
            return usage();
    }
    if (module == nullptr)
        return usage();

    const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    HMODULE handle = LoadLibraryA(module);
    if (handle == nullptr) {
        std::fprintf(stderr, "qvregsvr: cannot load %s (error %lu)\n", module,
                     static_cast<unsigned long>(GetLastError()));
        return 2;
    }
    // Through void (*)(), which converts to and from every function type.
    RegistrationFunction call = reinterpret_cast<RegistrationFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(handle, name)));
    if (call == nullptr) {
        std::fprintf(stderr, "qvregsvr: %s has no export %s\n", module, name);
        return 2;
    }
    HRESULT hr = call();
    std::printf("%s: 0x%08lX\n", name, static_cast<unsigned long>(static_cast<DWORD>(hr)));
    std::fflush(stdout);
    // The module stays loaded: it may run threads of its own.
    return SUCCEEDED(hr) ? 0 : 1;
}
