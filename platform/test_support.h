// Helpers shared by the platform tests.
#ifndef QV_PLATFORM_TEST_SUPPORT_H
#define QV_PLATFORM_TEST_SUPPORT_H

#include <string>

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);

// Points QV_REGISTRY at a registry file in its own temporary directory for
// the object's lifetime.
class ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();
  std::string path() const { return dir_.file("registry.reg"); }

 private:
  TempDir dir_;
  std::string previous_;
  bool hadPrevious_;
};

#endif  // QV_PLATFORM_TEST_SUPPORT_H
