#include "records/records_test_support.h"

#include "comm/log_cipher.h"
#include "comm/scrambled_text_table.h"

#include <qvplatform/clock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

TempDir::TempDir() {
    char pattern[] = "/tmp/qv_records_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
    for (const std::string& name : names()) std::remove(file(name).c_str());
    ::rmdir(path_.c_str());
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path_.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::function<void(const std::string&)> ReportSink::reporter() {
    return [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    };
}

std::vector<std::string> ReportSink::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void ReportSink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string decryptedFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (!file) return "";
    std::string text;
    LogCipher::instance().decryptFile(file, text);
    std::fclose(file);
    return text;
}

void useSimulatedUtcClock(long long epoch) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    qvclock::useSimulated(epoch);
}
