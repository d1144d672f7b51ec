// The registry kept in one text file per hive.
//
// File format (one record per line, fields separated by one blank):
//   K <path>                      a key; components joined by "\"
//   V <type> <name> <hex data>    a value of the key on the last K line
// Key paths and value names are percent-encoded (every byte outside
// "!".."~", and "%" itself), so blanks and line breaks cannot break a line.
// Keys are written parent first, in creation order, so enumeration order
// survives a rewrite. Lines that do not parse are skipped.
#include "platform/com/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/com/internal/home_folder.h"
#include "platform/mutex.h"

namespace {

// ---------------------------------------------------------------------------
// The tree.

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

// Children and values keep insertion order. Enumeration indexes into that order and Serialize
// writes it back, while lookups are linear scans.
struct Node {
  std::string name;
  std::vector<Value> values;
  std::vector<std::unique_ptr<Node>> children;
};

// Names compare without regard to case, as strncasecmp decides, so "Software" matches "SOFTWARE".
// Names of different lengths never match.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Node* FindChild(Node* node, const std::string& name) {
  for (auto& child : node->children) {
    if (SameName(child->name, name)) return child.get();
  }
  return nullptr;
}

// Does not look for an existing child of the same name, so callers run FindChild first to avoid
// duplicates.
Node* AddChild(Node* node, const std::string& name) {
  node->children.push_back(std::make_unique<Node>());
  node->children.back()->name = name;
  return node->children.back().get();
}

Value* FindValue(Node* node, const std::string& name) {
  for (auto& v : node->values) {
    if (SameName(v.name, name)) return &v;
  }
  return nullptr;
}

typedef std::vector<std::string> Path;

// Returns null as soon as one component is missing. An empty path yields the root itself.
Node* Walk(Node* root, const Path& path) {
  Node* node = root;
  for (const std::string& c : path) {
    node = FindChild(node, c);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// ---------------------------------------------------------------------------
// Encoding.

void AppendEncoded(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    // Bytes from '!' to '~' other than '%' are copied as they are, so a backslash separator stays
    // readable. A blank becomes %20, and '%' becomes %25.
    if (c > ' ' && c < 0x7F && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Decode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // A '%' must be followed by two characters. In "ab%4" the '%' is at index 2 and i + 2 = 4
    // equals the size, so the text is rejected.
    if (i + 2 >= in.size()) return false;
    int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool DecodeHex(const std::string& in, std::string* out) {
  // Odd-length text cannot be whole bytes. An empty string is valid and gives empty data.
  if (in.size() % 2 != 0) return false;
  out->clear();
  out->reserve(in.size() / 2);
  for (size_t i = 0; i < in.size(); i += 2) {
    int hi = HexDigit(in[i]), lo = HexDigit(in[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Splits at single blanks, keeping empty fields.
std::vector<std::string> Fields(const std::string& line) {
  // Because empty fields are kept, "V 1  ab" splits into V, 1, an empty name and ab. A value with
  // the empty (default) name therefore still has four fields.
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t blank = line.find(' ', start);
    f.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return f;
}

// Empty components are dropped, so leading, trailing or doubled backslashes add nothing. Both \A\B
// and A\\B give A, B, and an empty string gives the root path.
Path SplitPath(const std::string& s) {
  Path p;
  size_t start = 0;
  while (start <= s.size()) {
    size_t sep = s.find('\\', start);
    std::string c = s.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (!c.empty()) p.push_back(c);
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return p;
}

std::unique_ptr<Node> Parse(const std::string& text) {
  auto root = std::make_unique<Node>();
  Node* current = root.get();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Every record is a letter followed by a blank. The "# registry hive" header passes this check
    // but matches neither record letter below, so it is ignored.
    if (line.size() < 2 || line[1] != ' ') continue;
    std::vector<std::string> f = Fields(line);
    // The root is written as "K " with an empty path and maps back to the root here. A key path
    // seen twice merges into the existing node through FindChild.
    if (line[0] == 'K' && f.size() == 2) {
      std::string decoded;
      if (!Decode(f[1], &decoded)) {
        // Clearing current drops the following V lines, rather than attaching them to the key of
        // an earlier K line.
        current = nullptr;
        continue;
      }
      current = root.get();
      for (const std::string& c : SplitPath(decoded)) {
        Node* next = FindChild(current, c);
        current = next != nullptr ? next : AddChild(current, c);
      }
    } else if (line[0] == 'V' && f.size() == 4 && current != nullptr) {
      Value v;
      char* stop = nullptr;
      unsigned long type = std::strtoul(f[1].c_str(), &stop, 10);
      // The type must be decimal digits that fit in 32 bits. The end pointer catches trailing text
      // such as "4x".
      if (f[1].empty() || *stop != '\0' || type > 0xFFFFFFFFul) continue;
      if (!Decode(f[2], &v.name) || !DecodeHex(f[3], &v.data)) continue;
      v.type = static_cast<DWORD>(type);
      // If a value name repeats within one key, the later line's type and data replace the earlier
      // ones in the earlier position.
      if (Value* old = FindValue(current, v.name)) {
        *old = std::move(v);
      } else {
        current->values.push_back(std::move(v));
      }
    }
  }
  return root;
}

// Writes the key's own values, then recurses into its children depth first. Each child's K line
// therefore follows its parent's values, and Parse rebuilds the same order.
void Serialize(const Node& node, const std::string& path, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += "K ";
  AppendEncoded(out, path);
  out += '\n';
  for (const Value& v : node.values) {
    out += "V ";
    out += std::to_string(v.type);
    out += ' ';
    AppendEncoded(out, v.name);
    out += ' ';
    for (unsigned char c : v.data) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    out += '\n';
  }
  for (const auto& child : node.children) {
    // A child of the root gets its bare name, with no leading backslash.
    Serialize(*child, path.empty() ? child->name : path + "\\" + child->name, out);
  }
}

// ---------------------------------------------------------------------------
// Files.

enum class Hive { Machine, User };

// Empty when no folder can be named.
std::string RegistryFolder() {
  // The override variable is taken as given, even when it is relative. XDG_CONFIG_HOME counts only
  // when absolute, and the home folder is the last choice.
  const char* dir = std::getenv("QUARNET_REGISTRY_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/quarnet/registry";
  std::string home = comrt::HomeFolder();
  return home.empty() ? std::string() : home + "/.config/quarnet/registry";
}

const char* HiveName(Hive h) { return h == Hive::Machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

// Creates missing parents first by recursing on the part before the last slash. An existing path
// that is not a directory fails, and new folders are owner-only (0700).
bool MakeDirectories(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash))) return false;
  if (mkdir(path.c_str(), 0700) == 0) return true;
  // If another process creates the folder between stat and mkdir, EEXIST still counts as success
  // once a directory stands there.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file that does not exist gives true with empty text and *missing set, so it reads as an empty
// hive. Any other open or read error gives false.
bool ReadWhole(const std::string& path, std::string* out, bool* missing) {
  *missing = false;
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return *missing;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteWhole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a hive as it is now. A missing folder or file is an empty hive.
LSTATUS LoadHive(Hive h, std::unique_ptr<Node>* root) {
  std::string folder = RegistryFolder();
  std::string text;
  bool missing = false;
  // When no folder can be named, reads see an empty hive instead of an error. ModifyHive refuses
  // writes in that case.
  if (!folder.empty() && !ReadWhole(folder + "/" + HiveName(h) + ".reg", &text, &missing)) {
    return ERROR_CANTREAD;
  }
  *root = Parse(text);
  return ERROR_SUCCESS;
}

// Combined with the process id, the counter keeps temporary file names distinct between threads
// and between processes.
std::atomic<unsigned> g_tempCounter{0};

// Runs `change` on the current tree of the hive under the hive's file lock
// and, when it reports a change, replaces the hive file atomically.
template <typename Change>
LSTATUS ModifyHive(Hive h, Change change) {
  std::string folder = RegistryFolder();
  if (folder.empty() || !MakeDirectories(folder)) return ERROR_CANTWRITE;
  std::string base = folder + "/" + HiveName(h);
  // The lock is a separate file, so the .reg file can be replaced by rename without losing the
  // lock. Each writer holds it across load, change and write.
  int lockFd = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return ERROR_CANTWRITE;
  // A signal can interrupt flock, so EINTR retries and any other error gives up.
  while (flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lockFd);
      return ERROR_CANTWRITE;
    }
  }
  LSTATUS result;
  std::unique_ptr<Node> root;
  // The hive is reloaded under the lock, so changes other processes made since an earlier read are
  // kept and not overwritten.
  result = LoadHive(h, &root);
  bool changed = false;
  if (result == ERROR_SUCCESS) result = change(root.get(), &changed);
  if (result == ERROR_SUCCESS && changed) {
    std::string text = "# registry hive " + std::string(HiveName(h)) + "\n";
    Serialize(*root, std::string(), text);
    std::string temp = base + ".reg." + std::to_string(getpid()) + "." +
                       std::to_string(g_tempCounter.fetch_add(1)) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // fsync runs before rename, so the contents are on disk before the file takes the hive's name.
    // Readers open either the old file or the new one, never a partial one.
    bool ok = fd >= 0 && WriteWhole(fd, text) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(temp.c_str(), (base + ".reg").c_str()) != 0) ok = false;
    // On any failure the temporary file is removed and the previous hive file is left as it was.
    if (!ok) {
      unlink(temp.c_str());
      result = ERROR_CANTWRITE;
    }
  }
  // Reached on every path after the lock was taken, including when change or the load failed.
  flock(lockFd, LOCK_UN);
  close(lockFd);
  return result;
}

// ---------------------------------------------------------------------------
// Handles.

// Where a handle points: a key of one hive, or a key of the classes view.
enum class Kind { Machine, User, Classes };

}  // namespace

// A handle records only its kind and path, never a node pointer. Every call reloads the hive
// files, so a handle sees changes made through other handles and processes.
struct HKEY__ {
  Kind kind;
  Path path;  // for Classes: relative to Software\Classes
};

namespace {

platform::Mutex g_handlesMu;
// Only pointers in this set are accepted as handles. A closed handle is erased, so using it again
// gives ERROR_INVALID_HANDLE.
std::unordered_set<HKEY> g_handles GUARDED_BY(g_handlesMu);

const Path kClasses = {"Software", "Classes"};

Path Join(const Path& a, const Path& b) {
  Path p = a;
  p.insert(p.end(), b.begin(), b.end());
  return p;
}

// Copies a handle's location out; false for an unknown handle.
bool Resolve(HKEY h, Kind* kind, Path* path) {
  // The predefined handles resolve to the root of their kind without taking the lock.
  path->clear();
  if (h == HKEY_CLASSES_ROOT) {
    *kind = Kind::Classes;
    return true;
  }
  if (h == HKEY_CURRENT_USER) {
    *kind = Kind::User;
    return true;
  }
  if (h == HKEY_LOCAL_MACHINE) {
    *kind = Kind::Machine;
    return true;
  }
  // The lookup and the field copy happen under the lock, so a concurrent RegCloseKey cannot free
  // the handle while it is being read.
  platform::MutexLock lock(g_handlesMu);
  if (h == nullptr || g_handles.count(h) == 0) return false;
  *kind = h->kind;
  *path = h->path;
  return true;
}

bool IsPredefined(HKEY h) {
  return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE;
}

HKEY NewHandle(Kind kind, const Path& path) {
  HKEY h = new (std::nothrow) HKEY__{kind, path};
  if (h == nullptr) return nullptr;
  platform::MutexLock lock(g_handlesMu);
  g_handles.insert(h);
  return h;
}

// Sub-key text to components; false for a component longer than 255 bytes.
bool SubKeyPath(LPCSTR subKey, Path* out) {
  // A null sub-key means the handle's own key, which is an empty relative path.
  out->clear();
  if (subKey == nullptr) return true;
  *out = SplitPath(subKey);
  for (const std::string& c : *out) {
    if (c.size() > 255) return false;
  }
  return true;
}

// A snapshot of the key a handle reads from: one node of a loaded hive.
struct ReadView {
  // These own the loaded trees, and node and extra point into them. Those pointers are valid only
  // while the view lives.
  std::unique_ptr<Node> machine, user;
  Node* node = nullptr;         // the key whose values are read
  Node* extra = nullptr;        // classes view: the machine's key besides the user's
};

// Finds the key at (kind, path) in fresh copies of the hives.
LSTATUS OpenRead(Kind kind, const Path& path, ReadView* view) {
  LSTATUS r;
  // Only the hives the kind needs are loaded. The classes view needs both.
  if (kind == Kind::Machine || kind == Kind::Classes) {
    r = LoadHive(Hive::Machine, &view->machine);
    if (r != ERROR_SUCCESS) return r;
  }
  if (kind == Kind::User || kind == Kind::Classes) {
    r = LoadHive(Hive::User, &view->user);
    if (r != ERROR_SUCCESS) return r;
  }
  if (kind == Kind::Machine) {
    view->node = Walk(view->machine.get(), path);
  } else if (kind == Kind::User) {
    view->node = Walk(view->user.get(), path);
  } else {
    // The classes view lays the user's Software\Classes over the machine's. Values come from the
    // user's key when it exists, and the machine's key is kept as extra so its sub-keys are also
    // enumerated.
    Node* user = Walk(view->user.get(), Join(kClasses, path));
    Node* machine = Walk(view->machine.get(), Join(kClasses, path));
    view->node = user != nullptr ? user : machine;
    view->extra = user != nullptr ? machine : nullptr;
    // The root of the view exists even when neither hive has classes yet.
    if (view->node == nullptr && path.empty()) {
      // Stands for an empty root of the classes view. Callers only read through view.node.
      static Node empty;
      view->node = &empty;
    }
  }
  return view->node != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// The concrete key a write to (kind, path) goes to. For the classes view:
// the user's key when it exists, else the machine's.
LSTATUS WriteTarget(Kind kind, const Path& path, Hive* hive, Path* full) {
  if (kind == Kind::Machine || kind == Kind::User) {
    *hive = kind == Kind::Machine ? Hive::Machine : Hive::User;
    *full = path;
    return ERROR_SUCCESS;
  }
  ReadView view;
  // Checks for the user's copy by opening it as a plain user path. Errors other than not-found are
  // passed on unchanged.
  LSTATUS r = OpenRead(Kind::User, Join(kClasses, path), &view);
  if (r == ERROR_SUCCESS) {
    *hive = Hive::User;
  } else if (r == ERROR_FILE_NOT_FOUND) {
    *hive = Hive::Machine;
  } else {
    return r;
  }
  *full = Join(kClasses, path);
  return ERROR_SUCCESS;
}

// A handle whose key no longer exists answers ERROR_KEY_DELETED.
LSTATUS MissingKey(HKEY h) { return IsPredefined(h) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED; }

LSTATUS CopyOut(const std::string& bytes, LPBYTE data, LPDWORD size) {
  // With a null size pointer, only a null data pointer is accepted, and nothing is reported.
  if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  DWORD room = *size;
  *size = static_cast<DWORD>(bytes.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < bytes.size()) return ERROR_MORE_DATA;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LSTATUS CopyName(const std::string& name, LPSTR out, LPDWORD count) {
  if (out == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
  // The count is in characters and must include the terminator. For "abc" it must be at least 4,
  // it is set to 3 on success, and it is left unchanged on ERROR_MORE_DATA.
  if (*count < name.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *count = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LSTATUS OpenOrCreate(HKEY hKey, LPCSTR lpSubKey, bool create, PHKEY phkResult, LPDWORD disposition) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  Kind kind;
  Path base, sub;
  if (!Resolve(hKey, &kind, &base)) return ERROR_INVALID_HANDLE;
  if (!SubKeyPath(lpSubKey, &sub)) return ERROR_INVALID_PARAMETER;
  {
    // The handle's own key must still exist. If it is gone, an opened handle reports
    // ERROR_KEY_DELETED.
    ReadView parent;
    LSTATUS r = OpenRead(kind, base, &parent);
    if (r == ERROR_FILE_NOT_FOUND) return MissingKey(hKey);
    if (r != ERROR_SUCCESS) return r;
  }
  Path target = Join(base, sub);
  ReadView existing;
  LSTATUS r = OpenRead(kind, target, &existing);
  bool created = false;
  // The existence check runs outside the hive lock. The create step re-walks under the lock and
  // adds only missing components, so a key another process made meanwhile is reused and not
  // duplicated.
  if (r == ERROR_FILE_NOT_FOUND && create) {
    // New keys of the classes view go to the machine's classes.
    Hive hive = kind == Kind::User ? Hive::User : Hive::Machine;
    Path full = kind == Kind::Classes ? Join(kClasses, target) : target;
    r = ModifyHive(hive, [&](Node* root, bool* changed) {
      Node* node = root;
      for (const std::string& c : full) {
        Node* next = FindChild(node, c);
        if (next == nullptr) {
          next = AddChild(node, c);
          *changed = true;
        }
        node = next;
      }
      return ERROR_SUCCESS;
    });
    created = true;
  }
  if (r != ERROR_SUCCESS) return r;
  // The handle stores the logical path, which is classes-relative for the classes view, and not
  // the hive the key was created in.
  HKEY h = NewHandle(kind, target);
  if (h == nullptr) return ERROR_OUTOFMEMORY;
  *phkResult = h;
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Names already collected are skipped, comparing without regard to case. A classes key present in
// both hives is listed once, with the user's spelling first because the user's node is collected
// first.
void CollectChildren(const Node* node, std::vector<std::string>* names) {
  if (node == nullptr) return;
  for (const auto& child : node->children) {
    bool seen = false;
    for (const std::string& n : *names) {
      if (SameName(n, child->name)) {
        seen = true;
        break;
      }
    }
    if (!seen) names->push_back(child->name);
  }
}

}  // namespace

extern "C" {

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                        PHKEY phkResult, LPDWORD lpdwDisposition) {
  try {
    return OpenOrCreate(hKey, lpSubKey, true, phkResult, lpdwDisposition);
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
  try {
    return OpenOrCreate(hKey, lpSubKey, false, phkResult, nullptr);
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
}

LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  return RegOpenKeyExA(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  try {
    Kind kind;
    Path path, full;
    if (!Resolve(hKey, &kind, &path)) return ERROR_INVALID_HANDLE;
    // Null data is allowed only with a size of 0, and it stores an empty value.
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    Hive hive;
    // The hive is chosen before the lock is taken. The change step then walks the path again and
    // reports not-found if the key has disappeared.
    LSTATUS r = WriteTarget(kind, path, &hive, &full);
    if (r != ERROR_SUCCESS) return r;
    // A null name stores the key's default value under the empty name.
    std::string name = lpValueName != nullptr ? lpValueName : "";
    std::string bytes(reinterpret_cast<const char*>(lpData), lpData != nullptr ? cbData : 0);
    bool missing = false;
    r = ModifyHive(hive, [&](Node* root, bool* changed) {
      Node* node = Walk(root, full);
      if (node == nullptr) {
        missing = true;
        return ERROR_FILE_NOT_FOUND;
      }
      if (Value* v = FindValue(node, name)) {
        v->type = dwType;
        v->data = bytes;
      } else {
        node->values.push_back(Value{name, dwType, bytes});
      }
      *changed = true;
      return ERROR_SUCCESS;
    });
    // missing turns the change step's not-found into ERROR_KEY_DELETED for opened handles,
    // matching the read calls.
    return missing ? MissingKey(hKey) : r;
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
  try {
    Kind kind;
    Path path;
    if (!Resolve(hKey, &kind, &path)) return ERROR_INVALID_HANDLE;
    // Data without a size buffer is refused. Null data with a size buffer only asks for the size.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    ReadView view;
    LSTATUS r = OpenRead(kind, path, &view);
    if (r == ERROR_FILE_NOT_FOUND) return MissingKey(hKey);
    if (r != ERROR_SUCCESS) return r;
    // A null value name looks up the default value, stored under the empty name.
    Value* v = FindValue(view.node, lpValueName != nullptr ? lpValueName : "");
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    if (lpType != nullptr) *lpType = v->type;
    return CopyOut(v->data, lpData, lpcbData);
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  try {
    Kind kind;
    Path path;
    if (!Resolve(hKey, &kind, &path)) return ERROR_INVALID_HANDLE;
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    ReadView view;
    LSTATUS r = OpenRead(kind, path, &view);
    if (r == ERROR_FILE_NOT_FOUND) return MissingKey(hKey);
    if (r != ERROR_SUCCESS) return r;
    // The index runs over the chosen key's values in stored order. In the classes view the
    // machine's extra key adds sub-keys to enumeration but no values.
    if (dwIndex >= view.node->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = view.node->values[dwIndex];
    // The name is copied first. If its buffer is too small, no type or data is returned.
    r = CopyName(v.name, lpValueName, lpcchValueName);
    if (r != ERROR_SUCCESS) return r;
    if (lpType != nullptr) *lpType = v.type;
    return CopyOut(v.data, lpData, lpcbData);
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime) {
  try {
    Kind kind;
    Path path;
    if (!Resolve(hKey, &kind, &path)) return ERROR_INVALID_HANDLE;
    if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    ReadView view;
    LSTATUS r = OpenRead(kind, path, &view);
    if (r == ERROR_FILE_NOT_FOUND) return MissingKey(hKey);
    if (r != ERROR_SUCCESS) return r;
    std::vector<std::string> names;
    CollectChildren(view.node, &names);
    CollectChildren(view.extra, &names);
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    r = CopyName(names[dwIndex], lpName, lpcchName);
    if (r != ERROR_SUCCESS) return r;
    // Keys carry no class text or write time here, so an empty class and a zero FILETIME are
    // reported.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) {
      lpClass[0] = '\0';
      *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  try {
    Kind kind;
    Path path, sub, full;
    if (!Resolve(hKey, &kind, &path)) return ERROR_INVALID_HANDLE;
    if (!SubKeyPath(lpSubKey, &sub)) return ERROR_INVALID_PARAMETER;
    {
      ReadView self;
      LSTATUS r = OpenRead(kind, path, &self);
      if (r == ERROR_FILE_NOT_FOUND) return MissingKey(hKey);
      if (r != ERROR_SUCCESS) return r;
    }
    Path target = Join(path, sub);
    Hive hive;
    // WriteTarget picks the user's copy of a classes key when there is one.
    LSTATUS r = WriteTarget(kind, target, &hive, &full);
    if (r != ERROR_SUCCESS) return r;
    // With no sub-key, the handle's own key stays and only its contents go. With a sub-key, the
    // named key is unlinked from its parent, and unique_ptr frees the whole subtree.
    const bool keepKey = sub.empty();
    return ModifyHive(hive, [&](Node* root, bool* changed) {
      if (keepKey) {
        Node* node = Walk(root, full);
        if (node == nullptr) return ERROR_FILE_NOT_FOUND;
        *changed = !node->values.empty() || !node->children.empty();
        node->values.clear();
        node->children.clear();
        return ERROR_SUCCESS;
      }
      // full cannot be empty here, because sub is non-empty and full ends with it, so dropping the
      // last component is valid.
      Path parentPath(full.begin(), full.end() - 1);
      Node* parent = Walk(root, parentPath);
      if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
      for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
        if (SameName((*it)->name, full.back())) {
          parent->children.erase(it);
          *changed = true;
          return ERROR_SUCCESS;
        }
      }
      return ERROR_FILE_NOT_FOUND;
    });
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
}

LSTATUS RegCloseKey(HKEY hKey) {
  // The predefined handles were never allocated, so closing them does nothing.
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  {
    platform::MutexLock lock(g_handlesMu);
    // The handle is erased under the lock before it is deleted. A second close, or any later call
    // with it, then fails as an unknown handle instead of reading freed memory.
    if (hKey == nullptr || g_handles.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
  }
  delete hKey;
  return ERROR_SUCCESS;
}

}  // extern "C"
