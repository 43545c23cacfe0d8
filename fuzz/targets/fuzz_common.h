#ifndef QV_FUZZ_COMMON_H
#define QV_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// A scratch directory for targets whose readers take a file path; made once
// per fuzzing process and reused for every input.
inline const std::string& scratchDirectory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/qvfuzz.XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) abort();
        return std::string(made);
    }();
    return dir;
}

// Writes the input to a file in the scratch directory and returns its path.
inline std::string writeInput(const char* name, const uint8_t* data, size_t size) {
    std::string path = scratchDirectory() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    return path;
}

#endif
