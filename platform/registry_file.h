// The registry's contents and their text form: a .reg export ("Windows
// Registry Editor Version 5.00", one [ROOT\path] section per key, `@=` for a
// key's default value, `"Name"="text"`, `"Name"=dword:0000002a`,
// `"Name"=hex:..` and `hex(N):..` for everything else).
//
// Parsing is strict: anything the writer would not produce in that grammar,
// and a file whose last line is unfinished, makes the whole file invalid, so
// that a damaged registry is reported instead of half-read. Text is taken as
// 8-bit bytes, not UTF-16 as the Windows editor writes it.
#ifndef QV_PLATFORM_REGISTRY_FILE_H
#define QV_PLATFORM_REGISTRY_FILE_H

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct RegistryValue {
  std::string name;  // empty for the default value
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

struct RegistryKey {
  std::string path;  // full path as first written, e.g. "HKEY_CLASSES_ROOT\CLSID"
  std::vector<RegistryValue> values;  // in the order they were first set

  RegistryValue* findValue(const std::string& name);
};

class RegistryFile {
 public:
  // Keys by their case-folded full path; every ancestor of a key is present.
  std::map<std::string, RegistryKey> keys;

  // Replaces the contents with `text`; false (contents unspecified) when the
  // text is not a well-formed registry file. Empty text is an empty registry.
  bool parse(const std::string& text);
  std::string serialize() const;

  // The root key name that `path` starts with, canonical ("HKEY_USERS"), or
  // empty when it names no root.
  static std::string rootOf(const std::string& path);
  RegistryKey* find(const std::string& path);
  // Adds the key and its missing ancestors; returns it. The case of existing
  // levels is kept.
  RegistryKey& create(const std::string& path);
  // Names (last component, as stored) of the direct subkeys, case-insensitively sorted.
  std::vector<std::string> subkeys(const std::string& path) const;
};

#endif  // QV_PLATFORM_REGISTRY_FILE_H
