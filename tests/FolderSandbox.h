// A private home and settings folder for tests of the standard folders and
// the service operations: HOME points into a fresh temporary folder (so
// standard folders are made there, never in the real home), the XDG base
// variables are unset so that only that home counts, and HYFS_SHARED_FOLDER
// points at a folder of its own. Used from one thread at a time.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/SettingsTestSupport.h"

namespace hyfs::test {

class TFolderSandbox {
 public:
  TFolderSandbox() {
    FHome = FRoot.Path() + "/home";
    FShared = FRoot.Path() + "/shared";
    ::mkdir(FHome.c_str(), 0755);
    ::mkdir(FShared.c_str(), 0777);
    Set("HOME", FHome.c_str());
    Set("HYFS_SHARED_FOLDER", FShared.c_str());
    Set("XDG_CONFIG_HOME", nullptr);
    Set("XDG_DATA_HOME", nullptr);
    Set("XDG_CACHE_HOME", nullptr);
  }
  TFolderSandbox(const TFolderSandbox&) = delete;
  TFolderSandbox& operator=(const TFolderSandbox&) = delete;

  // Sets (or with null, unsets) an environment variable until the sandbox ends.
  void Set(const char* aName, const char* aValue) { FEnv.push_back(std::make_unique<TScopedEnv>(aName, aValue)); }

  const std::string& Root() const { return FRoot.Path(); }
  const std::string& Home() const { return FHome; }
  const std::string& Shared() const { return FShared; }

 private:
  TTempFolder FRoot;
  std::string FHome;
  std::string FShared;
  std::vector<std::unique_ptr<TScopedEnv>> FEnv;
};

inline bool IsFolder(const std::string& aPath) {
  struct stat status;
  return ::stat(aPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace hyfs::test
