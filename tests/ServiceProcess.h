// Runs the real file service for end-to-end tests.
//
// TServiceSandbox is a private settings folder with free ports: a fresh
// temporary folder as HYFS_SHARED_FOLDER, a TCP port P for the service whose
// P+1 is free too (the TCP file server's), a free UDP port for discovery, and
// "HYFS.ini" holding HYFS_Port=P and the test keys (kTestKeys). The sandbox claims its ports for its
// lifetime, so no other sandbox on the machine picks them while its service
// is still starting. TServiceProcess starts the service binary
// in a sandbox, collects its standard output and standard error on threads of
// its own, and kills it (SIGKILL) and reaps it when asked or when destroyed.
//
// Several processes may share one sandbox (a second service on the same
// folder and port). The sandbox must outlive its processes.
//
// Each object belongs to one test thread; Output and WaitFor may be called
// while the reader thread runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/Mutex.h"

namespace hyfs::test {

// How many times longer the service takes to start in this build. Under
// ThreadSanitizer each thread costs a large zeroed context, and the service
// starts its 64 server threads before it listens: alone that takes under a
// second, but sixteen instrumented services starting at once on a busy
// machine take tens of seconds. Waits for the service scale with it, so a
// slow start is not mistaken for a failed one.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kServiceStartSlowdown = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kServiceStartSlowdown = 5;
#else
inline constexpr int kServiceStartSlowdown = 1;
#endif
#else
inline constexpr int kServiceStartSlowdown = 1;
#endif

// The keys a sandbox's settings hold unless its test writes its own: the
// service's clients in tests are given them, as an administrator gives a
// client the keys of its service.
struct TTestKey {
  const char* Name;
  const char* Value;
};
inline constexpr TTestKey kTestKeys[] = {
    {"TransferKey", "0BAD52ADEA0F95E2E4A2E73B502BB4DC"},
    {"HYMSClientKey", "zSwoLlg6KoVw51cT4b8ZZ7xURtO9MazN"},
    {"ProbePassword", "zafsjaya"},
};
inline constexpr const char* kTestTransferKey = kTestKeys[0].Value;
inline constexpr const char* kTestHYMSClientKey = kTestKeys[1].Value;

// What the service prints first, before anything it says about its start.
inline constexpr char kStartLines[] =
    "Halcyra File Server v1.7.11.0 for macOS\n"
    "Press 'Ctrl-C' to terminate\n";

class TServiceSandbox {
 public:
  TServiceSandbox();
  ~TServiceSandbox();  // removes the folder and everything in it
  TServiceSandbox(const TServiceSandbox&) = delete;
  TServiceSandbox& operator=(const TServiceSandbox&) = delete;

  const std::string& SharedFolder() const { return FShared; }
  // Ends with "/".
  std::string SettingsFolder() const { return FShared + "/Kestrova/HYFS/"; }
  std::string LockFilePath() const { return SettingsFolder() + "HYFS.lockfile"; }
  uint16_t Port() const { return FPort; }
  uint16_t DiscoveryPort() const { return FDiscoveryPort; }

  // Replaces "HYFS.ini" with "[HYFS]\nHYFS_Port=<Port()>\n" + aMore, then,
  // with aTestKeys, a section "Keys" holding each of kTestKeys that aMore
  // does not set (a second "[Keys]" continues the first).
  void WriteSettings(const std::string& aMore = "", bool aTestKeys = true);

 private:
  void ReleasePorts();

  std::string FShared;
  uint16_t FPort = 0;
  uint16_t FDiscoveryPort = 0;
  std::vector<TFileDescriptor> FPortClaims;  // open files whose locks claim the ports
};

class TServiceProcess {
 public:
  // Starts the service; throws std::runtime_error when it cannot be spawned.
  // aLauncher, when given, is a program (absolute path) and its arguments
  // that run the service binary, which is appended to them (setpriv, say).
  explicit TServiceProcess(const TServiceSandbox& aSandbox, std::vector<std::string> aLauncher = {});
  ~TServiceProcess();
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  pid_t Pid() const { return FPid; }
  // Everything the service wrote to standard output so far.
  std::string Output() const;
  // Everything it wrote to standard error (sanitizer reports land here).
  std::string ErrorOutput() const;
  // Waits until the output holds aText; false after aTimeout or once the
  // output has ended without it.
  bool WaitFor(const std::string& aText,
               std::chrono::milliseconds aTimeout = std::chrono::seconds(20) * kServiceStartSlowdown) const;
  // True while the process has not ended.
  bool Running();
  // The wait status once the process has been reaped (by Running or Stop);
  // -1 before.
  int Status() const { return FStatus; }
  // Waits for the process to end by itself and reaps it: its exit status,
  // or -1 when it still runs after aTimeout or was ended by a signal.
  int WaitForExit(std::chrono::milliseconds aTimeout = std::chrono::seconds(20) * kServiceStartSlowdown);
  // Sends aSignal and reaps the process; answers its wait status, or -1
  // when it had already been reaped.
  int Stop(int aSignal);
  // Stop(SIGKILL). Idempotent.
  void Kill();

 private:
  void ReadOutput(int aFd, std::string* aText, bool* aEnded);

  pid_t FPid = -1;
  bool FReaped = false;
  int FStatus = -1;
  mutable TMutex FLock;
  mutable std::condition_variable FChanged;
  std::string FOutput GUARDED_BY(FLock);
  bool FEnded GUARDED_BY(FLock) = false;
  std::string FErrorOutput GUARDED_BY(FLock);
  bool FErrorEnded GUARDED_BY(FLock) = false;
  std::thread FReader;
  std::thread FErrorReader;
};

// Whether aErrors, a service's standard error, holds a report of
// AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer.
bool HasSanitizerReport(const std::string& aErrors);

// Opens aPath and tries to take the whole-file write lock, as the control app
// probes the service: true when another process holds it.
bool LockHeldElsewhere(const std::string& aPath);

}  // namespace hyfs::test
