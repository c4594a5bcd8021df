#include "service/storage/SafeFilesList.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/Mutex.h"
#include "service/storage/FilesFMX.h"

namespace hyfs {

namespace {

// The list and its lock. Both are constant-initialised, so the list exists
// before any code runs, and neither has a destructor that could run while a
// late thread still uses it at process exit: the entries live on the heap
// and are freed only by DeleteSafeFiles(true).
TMutex gSafeFilesLock;
std::vector<std::string>* gSafeFiles GUARDED_BY(gSafeFilesLock) = nullptr;
bool gSafeFilesReleased GUARDED_BY(gSafeFilesLock) = false;

// The list, created on first use; null once released.
std::vector<std::string>* SafeFiles() REQUIRES(gSafeFilesLock) {
  if (gSafeFiles == nullptr && !gSafeFilesReleased) gSafeFiles = new std::vector<std::string>;
  return gSafeFiles;
}

}  // namespace

bool AddSafeFile(const std::string& aFileName) {
  TMutexLock lock(gSafeFilesLock);
  std::vector<std::string>* list = SafeFiles();
  if (list == nullptr) return false;
  list->push_back(aFileName);
  return true;
}

bool RemoveSafeFile(const std::string& aFileName) {
  TMutexLock lock(gSafeFilesLock);
  std::vector<std::string>* list = SafeFiles();
  if (list == nullptr) return false;
  list->erase(std::remove(list->begin(), list->end(), aFileName), list->end());
  return true;
}

void DeleteSafeFiles(bool aFreeList) {
  std::unique_ptr<std::vector<std::string>> released;
  {
    TMutexLock lock(gSafeFilesLock);
    std::vector<std::string>* list = SafeFiles();
    if (list == nullptr) return;
    for (const std::string& name : *list) (void)DeleteFileEx(name);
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
  std::vector<std::string>* list = SafeFiles();
  return list == nullptr ? std::vector<std::string>() : *list;
}

}  // namespace hyfs
