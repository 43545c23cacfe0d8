/*
 * Gives tests a self-removing temporary directory, whole-file reads and writes, and a QV_REGISTRY
 * override. ScopedRegistry's dir_ member is built before its constructor body runs, so the path it
 * exports lies in an existing directory. Its destructor restores or removes the variable, and dir_
 * then deletes the directory.
 */
#include "test_support.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {
// Returns 0 so the walk goes on even when one entry cannot be removed.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}
}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/qvplatform-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// FTW_DEPTH visits a directory's contents before the directory, so each one is empty when removed.
// FTW_PHYS removes symbolic links themselves instead of following them.
TempDir::~TempDir() { nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

ScopedRegistry::ScopedRegistry() {
  const char* previous = getenv("QV_REGISTRY");
  hadPrevious_ = previous != nullptr;
  if (hadPrevious_) previous_ = previous;
  setenv("QV_REGISTRY", path().c_str(), 1);
}

ScopedRegistry::~ScopedRegistry() {
  if (hadPrevious_)
    setenv("QV_REGISTRY", previous_.c_str(), 1);
  else
    unsetenv("QV_REGISTRY");
}
