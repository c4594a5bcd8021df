#include "service/storage/SafeFilesList.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/Mutex.h"
#include "service/storage/FileJournal.h"
#include "service/storage/FilesFMX.h"

namespace hyfs {

namespace {

struct TSafeFile {
  std::string Name;
  bool Claimed = false;  // by an upload that has not ended its claim
  time_t ClaimTime = 0;  // wall-clock seconds, as the file's modification time
};

// The list and its lock. Both are constant-initialised, so the list exists
// before any code runs, and neither has a destructor that could run while a
// late thread still uses it at process exit: the entries live on the heap
// and are freed only by DeleteSafeFiles(true).
TMutex gSafeFilesLock;
std::vector<TSafeFile>* gSafeFiles GUARDED_BY(gSafeFilesLock) = nullptr;
bool gSafeFilesReleased GUARDED_BY(gSafeFilesLock) = false;

// The list, created on first use; null once released.
std::vector<TSafeFile>* SafeFiles() REQUIRES(gSafeFilesLock) {
  if (gSafeFiles == nullptr && !gSafeFilesReleased) gSafeFiles = new std::vector<TSafeFile>;
  return gSafeFiles;
}

void RemoveEntries(std::vector<TSafeFile>& aList, const std::string& aFileName) {
  aList.erase(std::remove_if(aList.begin(), aList.end(), [&](const TSafeFile& f) { return f.Name == aFileName; }),
              aList.end());
}

}  // namespace

bool AddSafeFile(const std::string& aFileName) {
  TMutexLock lock(gSafeFilesLock);
  std::vector<TSafeFile>* list = SafeFiles();
  if (list == nullptr) return false;
  list->push_back(TSafeFile{aFileName});
  return true;
}

bool ClaimSafeFile(const std::string& aFileName, bool aSafeCopy, std::chrono::seconds aIdleLimit) {
  TMutexLock lock(gSafeFilesLock);
  std::vector<TSafeFile>* list = SafeFiles();
  if (list == nullptr) return true;
  const time_t now = std::time(nullptr);
  time_t lastUse = 0;
  bool claimed = false;
  for (const TSafeFile& f : *list) {
    if (f.Name != aFileName || !f.Claimed) continue;
    claimed = true;
    lastUse = std::max(lastUse, f.ClaimTime);
  }
  if (claimed) {
    // Each written part moves the file's modification time.
    struct stat status;
    if (::stat(aFileName.c_str(), &status) == 0) lastUse = std::max(lastUse, status.st_mtim.tv_sec);
    if (now - lastUse < aIdleLimit.count()) return false;
  }
  if (aSafeCopy) {
    // An idle claim gives way: its upload has ended without saying so.
    RemoveEntries(*list, aFileName);
    list->push_back(TSafeFile{aFileName, true, now});
    // Before the file exists, so that a kill right after its creation
    // leaves it known.
    JournalIntendFile(aFileName, ::geteuid());
  }
  return true;
}

void EndSafeFileClaim(const std::string& aFileName) {
  TMutexLock lock(gSafeFilesLock);
  std::vector<TSafeFile>* list = SafeFiles();
  if (list == nullptr) return;
  for (TSafeFile& f : *list)
    if (f.Name == aFileName) f.Claimed = false;
  JournalDropFile(aFileName);
}

bool RemoveSafeFile(const std::string& aFileName) {
  TMutexLock lock(gSafeFilesLock);
  std::vector<TSafeFile>* list = SafeFiles();
  if (list == nullptr) return false;
  RemoveEntries(*list, aFileName);
  JournalDropFile(aFileName);
  return true;
}

void DeleteSafeFiles(bool aFreeList) {
  std::unique_ptr<std::vector<TSafeFile>> released;
  {
    TMutexLock lock(gSafeFilesLock);
    std::vector<TSafeFile>* list = SafeFiles();
    if (list == nullptr) return;
    for (const TSafeFile& f : *list) {
      (void)DeleteFileEx(f.Name);
      JournalDropFile(f.Name);
    }
    list->clear();
    if (aFreeList) {
      released.reset(gSafeFiles);
      gSafeFiles = nullptr;
      gSafeFilesReleased = true;
    }
  }
}

std::vector<std::string> SafeFilesSnapshot() {
  TMutexLock lock(gSafeFilesLock);
  std::vector<std::string> names;
  if (const std::vector<TSafeFile>* list = SafeFiles())
    for (const TSafeFile& f : *list) names.push_back(f.Name);
  return names;
}

}  // namespace hyfs
