#ifndef QV_SUPPORT_TEST_SUPPORT_H
#define QV_SUPPORT_TEST_SUPPORT_H

// Helpers shared by the unit tests of this folder: a private temporary
// directory and whole-file reads and writes.

#include "platform/testing/qv_test_os.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir() {
        path_ = qvtestos::makeTempDirectory("qvsupport-");
        if (path_.empty()) throw std::runtime_error("no temporary directory");
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// An IPv4 address in network byte order from its four dotted parts.
inline uint32_t address(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether text has exactly the shape of pattern: '9' stands for a decimal
// digit, 'x' for a lower-case hexadecimal digit, anything else for itself.
inline bool matchesShape(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (pattern[i]) {
            case '9': if (c < '0' || c > '9') return false; break;
            case 'x': if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false; break;
            default: if (c != pattern[i]) return false;
        }
    }
    return true;
}

#endif
