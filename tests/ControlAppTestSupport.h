// Helpers of the control app's tests: a private settings folder, a second
// process that holds the service's lock, and fakes of the dialogs and the
// program launcher.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "controlapp/AppServices.h"
#include "platform/PlatformProcess.h"

namespace hyfs::test {

// A fresh empty folder as HYFS_SHARED_FOLDER for the life of the object.
class TSharedFolder {
 public:
  TSharedFolder() { qputenv("HYFS_SHARED_FOLDER", FDir.path().toUtf8()); }
  ~TSharedFolder() { qunsetenv("HYFS_SHARED_FOLDER"); }
  TSharedFolder(const TSharedFolder&) = delete;
  TSharedFolder& operator=(const TSharedFolder&) = delete;

  std::string SettingsFolder() const { return FDir.path().toStdString() + "/Kestrova/HYFS/"; }
  std::string LockFile() const { return SettingsFolder() + "HYFS.lockfile"; }
  std::string IniFile() const { return SettingsFolder() + "HYFS.ini"; }

 private:
  QTemporaryDir FDir;
};

// A child process that takes the exclusive fcntl lock on a file the way the
// file service does, and keeps it until Release() or destruction. fcntl locks
// belong to processes, so the test process itself could not stand in.
class TLockHolder {
 public:
  explicit TLockHolder(const std::string& aPath) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe failed");
    FPid = ::fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      // Child: only async-signal-safe calls from here on.
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::open(aPath.c_str(), O_RDWR | O_CREAT, 0666);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(hold[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    FHold = hold[1];
    char ok = '0';
    const bool got = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (!got || ok != '1') {
      Release();
      throw std::runtime_error("the child could not take the lock on " + aPath);
    }
  }
  ~TLockHolder() { Release(); }
  TLockHolder(const TLockHolder&) = delete;
  TLockHolder& operator=(const TLockHolder&) = delete;

  // Ends the child, which drops its lock, and reaps it.
  void Release() {
    if (FPid <= 0) return;
    ::close(FHold);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
  int FHold = -1;
};

class TFakeDialogs final : public IAppDialogs {
 public:
  void ShowError(QWidget*, const QString& aText) override {
    Errors << aText;
    if (WhileShown) WhileShown();
  }
  bool Confirm(QWidget*, const QString& aText) override {
    Questions << aText;
    return Answer;
  }

  QStringList Errors;
  QStringList Questions;
  bool Answer = false;
  // Runs inside ShowError, where a real box would run its own event loop.
  std::function<void()> WhileShown;
};

// Sets an environment variable for the life of the object, then restores it.
class TScopedEnv {
 public:
  TScopedEnv(const char* aName, const QByteArray& aValue)
      : FName(aName), FHad(qEnvironmentVariableIsSet(aName)), FOld(qgetenv(aName)) {
    qputenv(aName, aValue);
  }
  ~TScopedEnv() {
    if (FHad) qputenv(FName, FOld);
    else qunsetenv(FName);
  }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  const char* FName;
  bool FHad;
  QByteArray FOld;
};

class TFakeLauncher final : public IAppLauncher {
 public:
  void StartWatched(const TPlatformCommand& aCommand, std::function<void(int)> aOnFailure) override {
    Watched.push_back(aCommand);
    Failures.push_back(std::move(aOnFailure));
  }
  void StartDetached(const TPlatformCommand& aCommand) override { Detached.push_back(aCommand); }

  std::vector<TPlatformCommand> Watched;
  std::vector<std::function<void(int)>> Failures;
  std::vector<TPlatformCommand> Detached;
};

}  // namespace hyfs::test
