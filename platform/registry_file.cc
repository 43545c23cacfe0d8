/*
 * Reads and writes the registry file as .reg-style text: a header line, then for each key a
 * "[path]" line followed by one line per value, written as "name"=data, or @=data for the default
 * value. parse rebuilds the whole key map, which is keyed by lowercased path so that lookups
 * ignore case, while each key keeps the spelling it was stored with. create adds any missing
 * ancestors along the way. serialize writes the keys in map order, which puts every key before its
 * subkeys, and writes each key's values in list order.
 */
#include "registry_file.h"

#include "internal.h"

#include <cstdio>
#include <cstring>

namespace {

// The first non-blank line of the file must equal this text exactly.
const char kHeader[] = "Windows Registry Editor Version 5.00";
const char* const kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                              "HKEY_USERS"};

// Returns -1 for anything that is not a hex digit, and callers treat that as a parse failure.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text at text[pos] ('"' expected) with \\ and \" escapes;
// pos ends after the closing quote.
bool readQuoted(const std::string& text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos >= text.size()) return false;
      char e = text[pos++];
      if (e != '\\' && e != '"') return false;
      out.push_back(e);
    } else {
      out.push_back(c);
    }
  }
  return false;
}

// The inverse of readQuoted: a backslash or double quote gets a backslash put in front of it.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Reads comma-separated pairs of hex digits, with spaces allowed around them. "0a, ff" gives bytes
// 0x0a and 0xff, and blank text gives no bytes. A single digit or a trailing comma fails.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos == text.size()) return true;
  for (;;) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos + 2 > text.size()) return false;
    int hi = hexDigit(text[pos]), lo = hexDigit(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    pos += 2;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos == text.size()) return true;
    if (text[pos++] != ',') return false;
  }
}

// The value part after '=': "text", dword:, hex:, hex(N):.
bool parseData(const std::string& text, RegistryValue& value) {
  if (!text.empty() && text[0] == '"') {
    size_t pos = 0;
    std::string s;
    if (!readQuoted(text, pos, s) || pos != text.size()) return false;
    value.type = REG_SZ;
    value.data.assign(s.begin(), s.end());
    value.data.push_back(0);
    return true;
  }
  // Takes one to eight hex digits and stores them little-endian, so dword:00000102 gives the bytes
  // 02 01 00 00.
  if (text.compare(0, 6, "dword:") == 0) {
    std::string digits = text.substr(6);
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t v = 0;
    for (char c : digits) {
      int d = hexDigit(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    value.type = REG_DWORD;
    value.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return true;
  }
  if (text.compare(0, 4, "hex:") == 0) {
    value.type = REG_BINARY;
    return parseHexBytes(text.substr(4), value.data);
  }
  if (text.compare(0, 4, "hex(") == 0) {
    // The type between the parentheses is one to eight hex digits, so hex(2a): sets type 0x2a. The
    // bytes follow the colon.
    size_t close = text.find("):", 4);
    if (close == std::string::npos || close == 4 || close > 12) return false;
    uint32_t type = 0;
    for (size_t i = 4; i < close; ++i) {
      int d = hexDigit(text[i]);
      if (d < 0) return false;
      type = type * 16 + static_cast<uint32_t>(d);
    }
    value.type = type;
    return parseHexBytes(text.substr(close + 2), value.data);
  }
  return false;
}

std::string hexBytes(const std::vector<uint8_t>& data) {
  std::string out;
  char buffer[4];
  for (size_t i = 0; i < data.size(); ++i) {
    // The 4-byte buffer holds a comma, two digits and the terminator, so the data {0x01, 0xff}
    // becomes "01,ff".
    std::snprintf(buffer, sizeof buffer, i == 0 ? "%02x" : ",%02x", data[i]);
    out += buffer;
  }
  return out;
}

// Whether a REG_SZ is plain text that the quoted form carries exactly: one
// terminating zero, no other zero, no line breaks.
bool quotable(const RegistryValue& value) {
  if (value.data.empty() || value.data.back() != 0) return false;
  for (size_t i = 0; i + 1 < value.data.size(); ++i) {
    uint8_t c = value.data[i];
    if (c == 0 || c == '\n' || c == '\r') return false;
  }
  return true;
}

// A REG_SZ that is not quotable, or a REG_DWORD that is not exactly 4 bytes long, falls through to
// the hex(N): form, which keeps its type and bytes unchanged.
std::string dataText(const RegistryValue& value) {
  char buffer[32];
  if (value.type == REG_SZ && quotable(value))
    return quoted(std::string(value.data.begin(), value.data.end() - 1));
  if (value.type == REG_DWORD && value.data.size() == 4) {
    uint32_t v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                 (static_cast<uint32_t>(value.data[3]) << 24);
    std::snprintf(buffer, sizeof buffer, "dword:%08x", v);
    return buffer;
  }
  if (value.type == REG_BINARY) return "hex:" + hexBytes(value.data);
  // %x writes the type in hex, which is the form parseData reads back from hex(N):.
  std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
  return buffer + hexBytes(value.data);
}

// A section path must start with one of the four roots, in any case, and must have no empty level.
// A path under an unknown root, or one with two backslashes in a row, is refused.
bool validPath(const std::string& path) {
  if (RegistryFile::rootOf(path).empty()) return false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('\\', pos);
    if (next == std::string::npos) next = path.size();
    if (next == pos) return false;  // empty component
    pos = next + 1;
  }
  return true;
}

}  // namespace

// Returns the first value whose name matches without regard to case; the empty name finds the
// default value.
RegistryValue* RegistryKey::findValue(const std::string& name) {
  for (RegistryValue& v : values)
    if (qvplat::equalsNoCase(v.name, name)) return &v;
  return nullptr;
}

// Returns the canonical spelling of the first level, e.g. "hkey_users\X" gives "HKEY_USERS", or an
// empty string when that level is not one of the four roots.
std::string RegistryFile::rootOf(const std::string& path) {
  std::string first = path.substr(0, path.find('\\'));
  for (const char* root : kRoots)
    if (qvplat::equalsNoCase(first, root)) return root;
  return std::string();
}

RegistryKey* RegistryFile::find(const std::string& path) {
  auto it = keys.find(qvplat::lowerText(path));
  return it == keys.end() ? nullptr : &it->second;
}

// Walks the path one level at a time and adds each missing level. A new level's stored path is its
// parent's stored path plus the level as spelled in the argument; a root gets its canonical
// spelling, and existing levels keep theirs. With "HKEY_CURRENT_USER\Software" stored, creating
// "hkey_current_user\SOFTWARE\Qv" adds a key stored as "HKEY_CURRENT_USER\Software\Qv".
RegistryKey& RegistryFile::create(const std::string& path) {
  RegistryKey* parent = nullptr;
  size_t pos = 0;
  for (;;) {
    size_t next = path.find('\\', pos);
    std::string prefix = path.substr(0, next);
    std::string folded = qvplat::lowerText(prefix);
    auto it = keys.find(folded);
    if (it == keys.end()) {
      RegistryKey key;
      if (parent == nullptr)
        key.path = rootOf(prefix);
      else
        key.path = parent->path + "\\" + prefix.substr(pos);
      it = keys.emplace(folded, std::move(key)).first;
    }
    parent = &it->second;
    if (next == std::string::npos) return *parent;
    pos = next + 1;
  }
}

// Keys sharing the lowercased prefix (the path plus a backslash) sit together in map order from
// lower_bound on. The scan stops at the first key without that prefix and skips deeper
// descendants, whose remainder holds another backslash. Names are taken from the stored path, so
// they keep their spelling.
std::vector<std::string> RegistryFile::subkeys(const std::string& path) const {
  std::vector<std::string> names;
  std::string prefix = qvplat::lowerText(path) + "\\";
  for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
    names.push_back(it->second.path.substr(prefix.size()));
  }
  return names;
}

bool RegistryFile::parse(const std::string& input) {
  // Cleared first. If parsing fails, keys hold whatever was read up to that point, and transact
  // then discards the object.
  keys.clear();
  // An empty file is an empty registry, which is also how a file that was never written reads.
  if (input.empty()) return true;
  std::string text = input;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // An unfinished last line means the file was cut short.
  if (text.empty() || text.back() != '\n') return false;

  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    // CRLF line endings read the same as LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = end + 1;
  }
  size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i == lines.size() || lines[i] != kHeader) return false;
  ++i;

  RegistryKey* current = nullptr;
  for (; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // A section must have at least one character between its brackets and must not start with a
      // minus.
      if (line.back() != ']' || line.size() < 3 || line[1] == '-') return false;
      std::string path = line.substr(1, line.size() - 2);
      if (!validPath(path)) return false;
      current = &create(path);
      continue;
    }
    // A value line that appears before any section has no key to go into.
    if (current == nullptr) return false;
    // Hex data may continue on following lines after a trailing backslash.
    while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
      if (i + 1 >= lines.size()) return false;
      line.pop_back();
      std::string next = lines[++i];
      size_t start = next.find_first_not_of(' ');
      line += start == std::string::npos ? std::string() : next.substr(start);
    }
    RegistryValue value;
    size_t at;
    if (line[0] == '@') {
      at = 1;
    } else {
      at = 0;
      if (!readQuoted(line, at, value.name)) return false;
      // An empty quoted name is refused; the default value is written only as @.
      if (value.name.empty()) return false;
    }
    if (at >= line.size() || line[at] != '=') return false;
    if (!parseData(line.substr(at + 1), value)) return false;
    // When a name appears twice in one section, the later line wins and takes the earlier value's
    // place.
    if (RegistryValue* existing = current->findValue(value.name))
      *existing = std::move(value);
    else
      current->values.push_back(std::move(value));
  }
  return true;
}

// Every key gets a section even when it has no values, so a key created empty survives a write and
// a later read.
std::string RegistryFile::serialize() const {
  std::string out = kHeader;
  out += "\n\n";
  for (const auto& entry : keys) {
    const RegistryKey& key = entry.second;
    out += "[" + key.path + "]\n";
    for (const RegistryValue& value : key.values) {
      out += value.name.empty() ? std::string("@") : quoted(value.name);
      out += "=" + dataText(value) + "\n";
    }
    out += "\n";
  }
  return out;
}
