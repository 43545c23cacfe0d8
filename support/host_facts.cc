/*
 * Looks up and keeps the host name, its first non-loopback IPv4 address and the OS version text in
 * one never-destroyed Kept record, each read and filled under its TimedLock. localAddress fetches
 * the name through hostNameLocked, so the lock is taken once per call. A kept value is used only
 * when non-empty or non-zero, so a failed lookup is tried again next time. The remaining helpers
 * keep no state and wrap system calls for sleeping, file listing, disk space, GUIDs and text.
 */
#include "support/host_facts.h"

#include "support/path.h"
#include "support/qv_exception.h"
#include "support/timed_lock.h"

#include <windows.h>
#include <winsock2.h>
#include <objbase.h>
#include <io.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The three facts kept for the life of the process. The lookups run under
// the lock as well: the resolver's result record is shared.
struct Kept {
    TimedLock lock;
    std::string hostName;
    uint32_t localAddress = 0;
    std::string osVersionText;
};

Kept& kept() {
    static Kept* k = new Kept();  // never destroyed: worker threads outlive static destructors
    return *k;
}

std::string hostNameLocked(Kept& k) {
    if (!k.hostName.empty()) return k.hostName;
    // One byte more than gethostname may fill, so the zeroed last byte always ends the name.
    char name[257] = {};
    if (gethostname(name, static_cast<int>(sizeof name - 1)) != 0 || name[0] == '\0')
        throw QVException("Unable to determine host name");
    k.hostName = name;
    return k.hostName;
}

}  // namespace

std::string hostName() {
    Kept& k = kept();
    TimedLock::Guard guard(k.lock);
    return hostNameLocked(k);
}

uint32_t localAddress() {
    Kept& k = kept();
    TimedLock::Guard guard(k.lock);
    if (k.localAddress != 0) return k.localAddress;
    std::string name = hostNameLocked(k);
    hostent* entry = gethostbyname(name.c_str());
    if (!entry) throw QVException("Unable to do local host name lookup");
    // A non-4-byte address family yields 0 without keeping anything.
    if (entry->h_length != 4) return 0;
    k.localAddress = firstNonLoopbackAddress(entry->h_addr_list);
    return k.localAddress;
}

uint32_t firstNonLoopbackAddress(char* const* addressList) {
    if (!addressList) return 0;
    for (char* const* item = addressList; *item; ++item) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(*item);
        // Network byte order: the first byte is the most significant octet.
        if (bytes[0] == 127) continue;
        uint32_t address;
        std::memcpy(&address, bytes, sizeof address);
        if (address != 0) return address;
    }
    return 0;
}

void addressText(uint32_t address, std::string& out) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    out = text;
}

void sleepSeconds(int seconds) {
    // Sleep takes a 32-bit count in which all ones means "for ever".
    unsigned long long ms = seconds > 0 ? static_cast<unsigned long long>(seconds) * 1000ULL : 0ULL;
    // Zero or negative seconds sleep 0 ms; larger spans are capped one below the infinite value,
    // and 90 gives 90000 ms.
    if (ms > 0xFFFFFFFEULL) ms = 0xFFFFFFFEULL;
    Sleep(static_cast<DWORD>(ms));
}

void listFiles(const std::string& directory, const std::string& prefix, const std::string& suffix,
               std::list<std::string>& names) {
    std::string pattern = joinPath(directory, prefix + "*" + suffix);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    try {
        do {
            names.push_back(found.cFileName);
        } while (FindNextFileA(search, &found));
    } catch (...) {
        FindClose(search);
        throw;
    }
    FindClose(search);
}

std::string osVersionText() {
    Kept& k = kept();
    TimedLock::Guard guard(k.lock);
    if (!k.osVersionText.empty()) return k.osVersionText;
    OSVERSIONINFOA info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) return std::string();
    const char* platform = "";
    switch (info.dwPlatformId) {
        case 0: platform = "Win 3.1"; break;
        case 1: platform = "Win 9x"; break;
        case 2: platform = "WinNT"; break;
        default: break;
    }
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, " %d.%d.%d ", static_cast<int>(info.dwMajorVersion),
                  static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber));
    std::string text = platform;
    text += numbers;
    // szCSDVersion is read only up to its array size, so a missing terminator cannot run past it.
    text.append(info.szCSDVersion, strnlen(info.szCSDVersion, sizeof info.szCSDVersion));
    k.osVersionText = text;
    return text;
}

void newGuidText(std::string& out) {
    GUID guid;
    HRESULT hr = CoCreateGuid(&guid);
    // The failing HRESULT itself is thrown, not a QVException.
    if (FAILED(hr)) throw hr;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned int>(guid.Data1), static_cast<unsigned int>(guid.Data2),
                  static_cast<unsigned int>(guid.Data3), guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                  guid.Data4[7]);
    out = text;
}

bool fileExists(const std::string& path) {
    // errno is cleared first and _access's return value ignored; only ENOENT afterwards makes the
    // answer false.
    errno = 0;
    _access(path.c_str(), 0);
    return errno != ENOENT;
}

uint32_t freeDiskSpace(const std::string& directory) {
    ULARGE_INTEGER freeToCaller, total, totalFree;
    if (!GetDiskFreeSpaceExA(directory.c_str(), &freeToCaller, &total, &totalFree)) return 0;
    // 10 GiB free returns 4294967295, the largest 32-bit value.
    if (freeToCaller.QuadPart >= 4294967296ULL) return 4294967295U;
    return static_cast<uint32_t>(freeToCaller.QuadPart);
}

char* trimSpace(char* text) {
    if (!text) return nullptr;
    while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
    // Leading space is skipped by moving the pointer, trailing space is overwritten with
    // terminators; all-space text returns a pointer to an empty string.
    size_t length = std::strlen(text);
    while (length > 0 && std::isspace(static_cast<unsigned char>(text[length - 1]))) text[--length] = '\0';
    return text;
}

void intToText(int value, std::string& out) {
    char text[16];
    // 16 bytes hold INT_MIN's 11 characters and the terminator.
    std::snprintf(text, sizeof text, "%d", value);
    out = text;
}
