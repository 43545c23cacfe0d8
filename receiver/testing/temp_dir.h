#ifndef QV_RECEIVER_TESTING_TEMP_DIR_H
#define QV_RECEIVER_TESTING_TEMP_DIR_H

#include <filesystem>
#include <stdexcept>
#include <string>

#include <stdlib.h>

// A fresh folder under /tmp for one test, removed with all it holds when the
// object goes. Throws when no folder can be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qvreceiver") {
        std::string pattern = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("no temporary folder for " + prefix);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

#endif
