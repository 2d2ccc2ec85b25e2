/*
 * Keeps a configuration as two lists that LoadLines fills together: the lines in file order and
 * the entries parsed from them, tied to each other by name. Reads and writes go through Find to
 * the entries alone and leave the line text as it is. Save walks the lines again, writes the text
 * of untouched ones and rebuilds only what Set marked as changed. Unescape undoes Escape, so a
 * value survives a save and a later load. Unpack turns a packed blob into changes, which Apply
 * then passes to Set one by one.
 */
#include "vmconfig.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "common/toolargs.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '|' counts as an escape only when two hexadecimal digits follow: a|41 becomes aA, while a|4
// and a|zz stay as they are.
std::string Unescape(const std::string &v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    int hi = -1, lo = -1;
    if (v[i] == '|' && i + 2 < v.size()) {
      hi = HexDigit(v[i + 1]);
      lo = HexDigit(v[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Covers the quote that would end a value in ParseEntry and the '|' that Unescape would misread:
// a|b becomes a|7Cb. Tabs and bytes from 0x80 up pass unchanged.
std::string Escape(const std::string &v) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    bool escape = (c < 0x20 && c != '\t') || c == '"' || c == '#' || c == '|' || c == 0x7f;
    if (escape) {
      out += '|';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// name, blanks, '=', blanks, a value in double quotes or up to a blank,
// then nothing but blanks and a comment.
bool ParseEntry(const std::string &line, std::string *name, std::string *value) {
  size_t p = 0, n = line.size();
  while (p < n && Blank(line[p])) p++;
  size_t nameStart = p;
  while (p < n && !Blank(line[p]) && line[p] != '#' && line[p] != '=') p++;
  if (p == nameStart) return false;
  *name = line.substr(nameStart, p - nameStart);
  while (p < n && Blank(line[p])) p++;
  if (p == n || line[p] != '=') return false;
  p++;
  while (p < n && Blank(line[p])) p++;
  // The bounds leave the quotes out. x = "a b" gives a b, but the same text unquoted is refused
  // below, since a second word follows the value.
  size_t start, end;
  if (p < n && line[p] == '"') {
    start = ++p;
    while (p < n && line[p] != '"') p++;
    if (p == n) return false;
    end = p++;
  } else {
    start = p;
    while (p < n && !Blank(line[p]) && line[p] != '#') p++;
    end = p;
  }
  while (p < n && Blank(line[p])) p++;
  if (p < n && line[p] != '#') return false;
  *value = Unescape(line.substr(start, end - start));
  return true;
}

std::string EntryLine(const std::string &name, const std::string &value) {
  return name + " = \"" + Escape(value) + "\"";
}

bool SameName(const std::string &a, const std::string &b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// The pointer leads into entries_, so adding an entry makes it invalid.
SimVmConfig::Entry *SimVmConfig::Find(const std::string &name) {
  for (Entry &e : entries_) {
    if (SameName(e.name, name)) return &e;
  }
  return nullptr;
}

const SimVmConfig::Entry *SimVmConfig::Find(const std::string &name) const {
  return const_cast<SimVmConfig *>(this)->Find(name);
}

bool SimVmConfig::Load(const std::string &path) {
  std::vector<std::string> lines;
  std::string why;
  if (!ToolArgs_ReadLines(path.c_str(), &lines, &why)) return false;
  LoadLines(lines);
  return true;
}

void SimVmConfig::LoadLines(const std::vector<std::string> &lines) {
  for (std::string text : lines) {
    // A carriage return left after a closing quote would make ParseEntry refuse the line.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    Line line{text, ""};
    std::string name, value;
    // The first line for a name wins. A later one, in whatever case, keeps an empty line name, so
    // Save copies it as plain text.
    if (ParseEntry(text, &name, &value) && Find(name) == nullptr) {
      line.name = name;
      entries_.push_back({name, value, false});
    }
    lines_.push_back(line);
  }
}

std::optional<std::string> SimVmConfig::Get(const std::string &name) const {
  const Entry *e = Find(name);
  if (e == nullptr) return std::nullopt;
  return e->value;
}

// Does not raise the generation; Apply does. An entry without a value stays in the list, which is
// how Save knows to drop its line.
void SimVmConfig::Set(const std::string &name, const std::optional<std::string> &value) {
  Entry *e = Find(name);
  if (e == nullptr) {
    entries_.push_back({name, value, true});
    return;
  }
  e->value = value;
  e->changed = true;
}

std::optional<int32_t> SimVmConfig::GetInt(const std::string &name) const {
  std::optional<std::string> v = Get(name);
  if (!v) return std::nullopt;
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(v->c_str(), &end, 0);
  // Out of range gives 0, as does text that starts with no number. 0x10 gives 16, and 0xFFFFFFFF
  // passes the check and becomes -1.
  if (errno == ERANGE || n > static_cast<long long>(UINT32_MAX) || n < INT32_MIN) return 0;
  // Unsigned 32-bit values keep their bit pattern.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
}

std::optional<bool> SimVmConfig::GetBool(const std::string &name) const {
  std::optional<std::string> v = Get(name);
  if (!v) return std::nullopt;
  static const char *const kTrue[] = {"", "true", "t", "yes", "y", "on", "1"};
  for (const char *w : kTrue) {
    if (strcasecmp(v->c_str(), w) == 0) return true;
  }
  return false;
}

bool SimVmConfig::Unpack(const std::string &blob, std::vector<Change> *out) {
  std::vector<Change> changes;
  size_t p = 0;
  while (p < blob.size()) {
    size_t nul = blob.find('\0', p);
    // A name must be non-empty and have a marker byte after its zero byte. The bytes a,0,0,b,0 set
    // a to b; a,0,1 unset a; an empty blob is a valid set of no changes.
    if (nul == std::string::npos || nul == p || nul + 1 >= blob.size()) return false;
    Change c{blob.substr(p, nul - p), std::nullopt};
    p = nul + 1;
    if (blob[p] == '\1') {
      p++;
    } else if (blob[p] == '\0') {
      size_t end = blob.find('\0', p + 1);
      if (end == std::string::npos) return false;
      c.value = blob.substr(p + 1, end - p - 1);
      p = end + 1;
    } else {
      return false;
    }
    changes.push_back(std::move(c));
  }
  *out = std::move(changes);
  return true;
}

void SimVmConfig::Apply(const std::vector<Change> &changes) {
  for (const Change &c : changes) Set(c.name, c.value);
  // Raised once per set, however many changes it holds, even none.
  generation_++;
}

bool SimVmConfig::Save(const std::string &path) const {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return false;
  std::vector<bool> written(entries_.size(), false);
  for (const Line &line : lines_) {
    if (line.name.empty()) {
      out << line.text << "\n";
      continue;
    }
    const Entry *e = Find(line.name);
    // Find cannot fail here: LoadLines added an entry for each line it gave a name, and entries
    // are never removed. The pointer's offset is the entry's index.
    written[static_cast<size_t>(e - entries_.data())] = true;
    if (!e->value) continue;
    out << (e->changed ? EntryLine(e->name, *e->value) : line.text) << "\n";
  }
  for (size_t i = 0; i < entries_.size(); i++) {
    if (!written[i] && entries_[i].value) out << EntryLine(entries_[i].name, *entries_[i].value) << "\n";
  }
  // Flushing first lets a write error still held in the buffer show in the result.
  return static_cast<bool>(out.flush());
}
