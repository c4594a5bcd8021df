#include "service/storage/FileJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/Mutex.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

namespace {

// The first line of the file. Records follow, each appended with one write:
// "+<kind> <device> <inode> <owner> <birth> <path length> <path>\n" enters a
// file (replacing an entry of the same path), "-<path length> <path>\n" drops
// one (the length lets a path hold any byte, also a line feed). Kind 1 is a
// file made; kind 0 an intent, whose device and inode are those of the file
// that stood at the path when it was made (0 0 for none) and whose birth is
// that moment. A record cut short by a kill ends the reading.
constexpr std::string_view kHeader = "HYFS.journal 1\n";
// A journal larger than this was not written by the service.
constexpr off_t kMaxJournalSize = 16 << 20;
// Once the records appended since the last rewrite pass this, the journal is
// rewritten with only its entries.
constexpr size_t kRewriteAfter = 256 << 10;

struct TEntry {
  bool Made = true;  // false: an intent (JournalIntendFile)
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint32_t Owner = 0;
  // The file's birth time in nanoseconds, 0 where the file system keeps
  // none: an inode number freed and given to a new file does not match.
  uint64_t Birth = 0;
  std::string Path;
};

// The identity of a file as an entry keeps it; false when it cannot be read
// or is not a regular file. aName "" with AT_EMPTY_PATH: aFolder itself.
bool Identify(int aFolder, const char* aName, int aFlags, TEntry& aEntry) {
  struct statx status;
  if (::statx(aFolder, aName, aFlags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) != 0 ||
      !S_ISREG(status.stx_mode))
    return false;
  aEntry.Device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
  aEntry.Inode = status.stx_ino;
  aEntry.Owner = status.stx_uid;
  aEntry.Birth = (status.stx_mask & STATX_BTIME) == 0
                     ? 0
                     : static_cast<uint64_t>(status.stx_btime.tv_sec) * 1000000000u + status.stx_btime.tv_nsec;
  return true;
}

std::string EnterRecord(const TEntry& aEntry) {
  char head[128];
  std::snprintf(head, sizeof(head), "+%d %" PRIu64 " %" PRIu64 " %" PRIu32 " %" PRIu64 " %zu ", aEntry.Made ? 1 : 0,
                aEntry.Device, aEntry.Inode, aEntry.Owner, aEntry.Birth, aEntry.Path.size());
  return head + aEntry.Path + "\n";
}

std::string DropRecord(const std::string& aPath) { return "-" + std::to_string(aPath.size()) + " " + aPath + "\n"; }

// Reads one unsigned decimal number and the space after it.
bool TakeNumber(std::string_view& aText, uint64_t& aValue) {
  size_t i = 0;
  aValue = 0;
  while (i < aText.size() && aText[i] >= '0' && aText[i] <= '9' && i < 20) aValue = aValue * 10 + (aText[i++] - '0');
  if (i == 0 || i >= aText.size() || aText[i] != ' ') return false;
  aText.remove_prefix(i + 1);
  return true;
}

// Takes "<path>\n" of aLength bytes.
bool TakePath(std::string_view& aText, uint64_t aLength, std::string& aPath) {
  if (aLength >= aText.size() || aText[aLength] != '\n') return false;
  aPath.assign(aText.substr(0, aLength));
  aText.remove_prefix(aLength + 1);
  return true;
}

void Forget(std::vector<TEntry>& aEntries, const std::string& aPath) {
  std::erase_if(aEntries, [&](const TEntry& e) { return e.Path == aPath; });
}

// The entries a journal's records leave, in the order they were entered.
std::vector<TEntry> Decode(std::string_view aText) {
  std::vector<TEntry> entries;
  if (!aText.starts_with(kHeader)) return entries;
  aText.remove_prefix(kHeader.size());
  while (!aText.empty()) {
    const char kind = aText.front();
    aText.remove_prefix(1);
    uint64_t made = 0, device = 0, inode = 0, owner = 0, birth = 0, length = 0;
    std::string path;
    if (kind == '-') {
      if (!TakeNumber(aText, length) || !TakePath(aText, length, path)) break;
      Forget(entries, path);
      continue;
    }
    if (kind != '+' || !TakeNumber(aText, made) || !TakeNumber(aText, device) || !TakeNumber(aText, inode) ||
        !TakeNumber(aText, owner) || !TakeNumber(aText, birth) || !TakeNumber(aText, length) || made > 1 ||
        owner > UINT32_MAX || !TakePath(aText, length, path))
      break;
    Forget(entries, path);
    entries.push_back(TEntry{made == 1, device, inode, static_cast<uint32_t>(owner), birth, std::move(path)});
  }
  return entries;
}

// The journal's text, or "" when there is none the service can trust: it
// must be a regular file of this process's user, mode 0600, with one name
// (no hard link of some other file), reached without following a link.
std::string ReadJournal(const std::string& aPath) {
  TFileDescriptor fd(::open(aPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat status;
  if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 07777) != 0600 || status.st_nlink != 1 || status.st_size > kMaxJournalSize)
    return std::string();
  std::string text(static_cast<size_t>(status.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

bool WriteAll(int aFd, std::string_view aText) {
  while (!aText.empty()) {
    const ssize_t n = ::write(aFd, aText.data(), aText.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    aText.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Replaces the journal at aPath with aText: a new file of mode 0600 made by
// mkstemp (which never follows a link) in the same folder, synced, renamed
// over aPath (a rename replaces the name, never what a link points to).
// Answers the new journal open for appending, or an invalid descriptor.
TFileDescriptor WriteJournal(const std::string& aPath, std::string_view aText) {
  std::string temp = aPath + ".tmp-XXXXXX";
  TFileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC | O_APPEND));
  if (!fd.Valid()) return fd;
  if (::fchmod(fd.Get(), 0600) != 0 || !WriteAll(fd.Get(), aText) || ::fsync(fd.Get()) != 0 ||
      ::rename(temp.c_str(), aPath.c_str()) != 0) {
    ::unlink(temp.c_str());
    fd.Reset();
  }
  return fd;
}

// The journal while it is kept.
struct TJournal {
  std::string Path;
  TFileDescriptor File;  // the journal, open for appending; invalid until first written
  size_t Appended = 0;   // bytes appended since the last rewrite
  std::vector<TEntry> Entries;
};

TMutex gJournalLock;
TJournal* gJournal GUARDED_BY(gJournalLock) = nullptr;  // null while the journal is off

// Writes the whole journal anew with its entries.
void Rewrite(TJournal& aJournal) {
  std::string text(kHeader);
  for (const TEntry& e : aJournal.Entries) text += EnterRecord(e);
  aJournal.File = WriteJournal(aJournal.Path, text);
  aJournal.Appended = 0;
}

// Puts aRecord, already applied to the entries, into the file: one appended
// write, or a rewrite when the file is not there yet, has grown, or the
// append failed. Best effort.
void Record(TJournal& aJournal, const std::string& aRecord) {
  if (aJournal.File.Valid() && aJournal.Appended + aRecord.size() <= kRewriteAfter &&
      WriteAll(aJournal.File.Get(), aRecord)) {
    aJournal.Appended += aRecord.size();
    return;
  }
  Rewrite(aJournal);
}

// Opens the folder aPath names (an absolute path) one component at a time,
// refusing a symbolic link at any step; -1 when that is not possible.
int OpenFolderNoLinks(const std::string& aPath) {
  if (aPath.empty() || aPath.front() != '/') return -1;
  TFileDescriptor fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t start = 1;
  while (fd.Valid() && start < aPath.size()) {
    size_t end = aPath.find('/', start);
    if (end == std::string::npos) end = aPath.size();
    const std::string part = aPath.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return -1;
    fd.Reset(::openat(fd.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  }
  return fd.Valid() ? fd.Release() : -1;
}

// Removes the file of aEntry when it still is the regular file the service
// made there; true when it was removed.
bool RemoveIfOurs(const TEntry& aEntry) {
  const size_t slash = aEntry.Path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = aEntry.Path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  TFileDescriptor folder(OpenFolderNoLinks(aEntry.Path.substr(0, slash + 1)));
  if (!folder.Valid()) return false;
  TEntry found;
  if (!Identify(folder.Get(), name.c_str(), 0, found)) return false;
  // The service makes each file as its own user before it gives it away:
  // an intent's file may still be the service's.
  if (found.Owner != aEntry.Owner && (aEntry.Made || found.Owner != ::geteuid())) return false;
  if (!aEntry.Made) {
    // An intent: a file born since, not the one that stood there before.
    if (found.Birth == 0 || found.Birth < aEntry.Birth ||
        (found.Device == aEntry.Device && found.Inode == aEntry.Inode))
      return false;
  } else if (found.Device != aEntry.Device || found.Inode != aEntry.Inode || found.Birth != aEntry.Birth) {
    return false;
  }
  // unlinkat removes the name in this folder; it follows nothing.
  return ::unlinkat(folder.Get(), name.c_str(), 0) == 0;
}

// Removes the temporary files of the journal at aPath ("<journal>.tmp-" and
// six characters) that a process killed while writing left: regular files of
// this user, never what a link there points to.
void RemoveTempFiles(const std::string& aPath) {
  const size_t slash = aPath.rfind('/');
  if (slash == std::string::npos) return;
  const std::string prefix = aPath.substr(slash + 1) + ".tmp-";
  DIR* dir = ::opendir(aPath.substr(0, slash + 1).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    struct stat status;
    if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == ::geteuid())
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

std::string FileJournalPath() {
  try {
    return GetSettingsFolder() + "HYFS.journal";
  } catch (const std::exception&) {
    return std::string();
  }
}

int StartFileJournal(const std::string& aJournalPath) {
  TMutexLock lock(gJournalLock);
  int removed = 0;
  if (aJournalPath.empty()) return 0;
  RemoveTempFiles(aJournalPath);
  const std::vector<TEntry> left = Decode(ReadJournal(aJournalPath));
  for (const TEntry& entry : left)
    if (RemoveIfOurs(entry)) ++removed;
  if (gJournal == nullptr) gJournal = new TJournal;
  gJournal->Path = aJournalPath;
  gJournal->Entries.clear();
  gJournal->File.Reset();
  // An existing journal is emptied now; none is made before the first entry.
  struct stat status;
  if (::lstat(aJournalPath.c_str(), &status) == 0) Rewrite(*gJournal);
  return removed;
}

void StopFileJournal() {
  TMutexLock lock(gJournalLock);
  delete gJournal;
  gJournal = nullptr;
}

void JournalAddFile(int aHandle, const std::string& aPath) {
  TMutexLock lock(gJournalLock);
  if (gJournal == nullptr || aPath.empty() || aPath.front() != '/') return;
  TEntry entry;
  if (!Identify(aHandle, "", AT_EMPTY_PATH, entry)) return;
  entry.Path = aPath;
  Forget(gJournal->Entries, aPath);
  gJournal->Entries.push_back(entry);
  Record(*gJournal, EnterRecord(entry));
}

void JournalIntendFile(const std::string& aPath, uint32_t aOwner) {
  TMutexLock lock(gJournalLock);
  if (gJournal == nullptr || aPath.empty() || aPath.front() != '/') return;
  // The coarse clock is the one file systems stamp new files with, so a file
  // created after this moment is never born before it.
  struct timespec now = {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  TEntry entry{false, 0, 0, aOwner, static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec),
               aPath};
  // A file there now (one born in the same tick, say) is never the new one.
  struct stat before;
  if (::lstat(aPath.c_str(), &before) == 0) {
    entry.Device = static_cast<uint64_t>(before.st_dev);
    entry.Inode = static_cast<uint64_t>(before.st_ino);
  }
  Forget(gJournal->Entries, aPath);
  gJournal->Entries.push_back(entry);
  Record(*gJournal, EnterRecord(entry));
}

void JournalDropFile(const std::string& aPath) {
  TMutexLock lock(gJournalLock);
  if (gJournal == nullptr) return;
  const size_t before = gJournal->Entries.size();
  Forget(gJournal->Entries, aPath);
  if (gJournal->Entries.size() != before) Record(*gJournal, DropRecord(aPath));
}

bool JournalHasFile(const std::string& aPath) {
  TMutexLock lock(gJournalLock);
  return gJournal != nullptr && std::any_of(gJournal->Entries.begin(), gJournal->Entries.end(),
                                            [&](const TEntry& e) { return e.Path == aPath; });
}

}  // namespace hyfs
