// A record lock held by another process, as other programs on the machine
// take them: a child process forked for the purpose opens the file and asks
// for an fcntl (F_SETLK) lock of the given type over the whole file without
// waiting, and keeps it until the object ends. One thread per object.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace hyfs::test {

class TForeignLock {
 public:
  // aType: F_RDLCK or F_WRLCK. Held() says whether the child got the lock.
  TForeignLock(const std::string& aPath, short aType) {
    int ready[2];
    if (::pipe2(FRelease, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    FChild = ::fork();
    if (FChild < 0) throw std::runtime_error("fork failed");
    if (FChild == 0) {
      // Only async-signal-safe calls from here on.
      ::close(FRelease[1]);
      ::close(ready[0]);
      const int fd = ::open(aPath.c_str(), aType == F_RDLCK ? O_RDONLY : O_RDWR);
      struct flock lock = {};
      lock.l_type = aType;
      lock.l_whence = SEEK_SET;
      const char held = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
      (void)!::write(ready[1], &held, 1);
      char byte;
      while (::read(FRelease[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(FRelease[0]);
    ::close(ready[1]);
    char held = '0';
    while (::read(ready[0], &held, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    FHeld = held == '1';
  }
  ~TForeignLock() {
    ::close(FRelease[1]);
    int status = 0;
    while (::waitpid(FChild, &status, 0) < 0 && errno == EINTR) {
    }
  }
  TForeignLock(const TForeignLock&) = delete;
  TForeignLock& operator=(const TForeignLock&) = delete;

  bool Held() const { return FHeld; }

 private:
  pid_t FChild = -1;
  int FRelease[2] = {-1, -1};  // the child ends when the write end closes
  bool FHeld = false;
};

}  // namespace hyfs::test
