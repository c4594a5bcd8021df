// The one kind of file lock: what another process's fcntl record locks do to
// every read of the service ("download", "hash", the background hasher), and
// what the service's own locks do to other processes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "service/operations/FuncInterface.h"
#include "service/storage/FileStreams.h"
#include "service/storage/HashThread.h"
#include "tests/ForeignLock.h"

namespace hyfs {
namespace {

using namespace std::chrono_literals;
using test::TForeignLock;

class FileLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = ::testing::TempDir() + "locks-" + std::to_string(::getpid());
    std::filesystem::create_directories(FFolder);
    FPath = FFolder + "/abc";
    std::ofstream(FPath) << "abc";
  }
  void TearDown() override { std::filesystem::remove_all(FFolder); }

  std::string FFolder;
  std::string FPath;
};

// Each read of a whole file, answering its error message or "" and the bytes
// or digest it got.
struct TRead {
  const char* Name;
  std::function<std::string(const std::string& aPath, std::string& aGot)> Run;
};

std::string Download(const std::string& aPath, std::string& aGot) {
  TAppSrvFunctions functions;
  TRtcValue result;
  try {
    functions.Download(aPath, 1, 100, EHM_None, ESC_Never, "", 0, true, result);
  } catch (const EFOpenError& e) {
    return e.Message();
  }
  const RtcByteArray& data = result.asRecord().Value("data").asByteArray();
  aGot.assign(data.begin(), data.end());
  return "";
}

std::string Hash(const std::string& aPath, std::string& aGot) {
  TAppSrvFunctions functions;
  TRtcValue result;
  try {
    functions.Hash(aPath, EHM_MD5, result);
  } catch (const EFOpenError& e) {
    return e.Message();
  }
  aGot = result.asText();
  return "";
}

std::string BackgroundHash(const std::string& aPath, std::string& aGot) {
  TAsyncHasher hasher;
  std::string value;
  EHasherState state = hasher.HashFileName(aPath, EHM_MD5, value);
  for (int i = 0; i < 5000 && state == EHS_Hashing; ++i) {
    std::this_thread::sleep_for(2ms);
    state = hasher.HashFileName(aPath, EHM_MD5, value);
  }
  if (state == EHS_Error) return value;
  EXPECT_EQ(state, EHS_HasValue);
  aGot = value;
  return "";
}

const TRead kReads[] = {
    {"download", Download},
    {"hash", Hash},
    {"background hasher", BackgroundHash},
};

TEST_F(FileLocksTest, AnotherProcesssWriteLockFailsEveryRead) {
  TForeignLock lock(FPath, F_WRLCK);
  ASSERT_TRUE(lock.Held());
  for (const TRead& read : kReads) {
    SCOPED_TRACE(read.Name);
    std::string got;
    EXPECT_EQ(read.Run(FPath, got), "Cannot open file \"" + FPath + "\". Resource temporarily unavailable");
  }
}

TEST_F(FileLocksTest, AnotherProcesssReadLockLetsEveryReadThrough) {
  TForeignLock lock(FPath, F_RDLCK);
  ASSERT_TRUE(lock.Held());
  static const char* const kExpected[] = {"abc", "900150983CD24FB0D6963F7D28E17F72",
                                          "900150983CD24FB0D6963F7D28E17F72"};
  for (size_t i = 0; i < std::size(kReads); ++i) {
    SCOPED_TRACE(kReads[i].Name);
    std::string got;
    EXPECT_EQ(kReads[i].Run(FPath, got), "");
    EXPECT_EQ(got, kExpected[i]);
  }
}

// The service's read lock keeps other processes from writing under it, yet
// lets them read; and any number of its own readers share the file.
TEST_F(FileLocksTest, ReadModeHoldsAReadLockOthersSee) {
  {
    TFileStream first(FPath, TFileStream::fmRead);
    TFileStream second(FPath, TFileStream::fmRead);
    EXPECT_FALSE(TForeignLock(FPath, F_WRLCK).Held());
    EXPECT_TRUE(TForeignLock(FPath, F_RDLCK).Held());
    // Closing one of this process's opens leaves the other's lock alone.
  }
  EXPECT_TRUE(TForeignLock(FPath, F_WRLCK).Held());
  {
    TFileStream first(FPath, TFileStream::fmRead);
    { TFileStream second(FPath, TFileStream::fmRead); }
    EXPECT_FALSE(TForeignLock(FPath, F_WRLCK).Held());
  }
}

// Files written whole (the TCP upload's) are held under a write lock.
TEST_F(FileLocksTest, FileCreatedBesideAnotherIsWriteLockedAndNew) {
  ASSERT_EQ(::chmod(FPath.c_str(), 0640), 0);
  auto file = std::make_unique<TReplacementFile>(FPath);
  ASSERT_NE(file->File().Path(), FPath);
  EXPECT_EQ(std::filesystem::path(file->File().Path()).parent_path(), std::filesystem::path(FPath).parent_path());
  EXPECT_EQ(file->File().Size(), 0);
  struct stat status;
  ASSERT_EQ(::stat(file->File().Path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u) << "the replaced file's mode";
  EXPECT_FALSE(TForeignLock(file->File().Path(), F_RDLCK).Held());
  TReplacementFile other(FPath);
  EXPECT_NE(other.File().Path(), file->File().Path());
  const std::string path = file->File().Path();
  file.reset();
  EXPECT_FALSE(std::filesystem::exists(path)) << "an uncommitted file is removed";
  other.Commit();
  EXPECT_FALSE(TForeignLock(FPath, F_RDLCK).Held()) << "the committed file stays open and locked";

  try {
    TReplacementFile missing(FFolder + "/no/such/file");
    ADD_FAILURE() << "created in a missing folder";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + FFolder + "/no/such/file\". No such file or directory");
  }
}

// Binds a Unix socket at aPath; the descriptor stays open until the test's
// end.
int BindUnixSocket(const std::string& aPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (fd < 0 || aPath.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, aPath.c_str(), aPath.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Named pipes: read mode opens one without waiting for a writer. The mode for
// file data refuses every kind of file that is not a regular one at once and
// with the same reason, also a socket, which the system cannot open at all.
TEST_F(FileLocksTest, NamedPipeOpensAtOnceOrIsRefused) {
  const std::string fifo = FFolder + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = FFolder + "/socket";
  const int socket = BindUnixSocket(socketPath);
  ASSERT_GE(socket, 0) << socketPath;
  const auto before = std::chrono::steady_clock::now();
  { TFileStream pipe(fifo, TFileStream::fmRead); }
  for (const std::string& path : {fifo, socketPath, std::string("/dev/null")}) {
    try {
      TFileStream file(path, TFileStream::fmReadRegular);
      ADD_FAILURE() << "opened " << path << " as a regular file";
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), "Cannot open file \"" + path + "\". Not a regular file");
    }
  }
  // Other failures keep the system's reason.
  try {
    TFileStream file(FFolder + "/missing", TFileStream::fmReadRegular);
    ADD_FAILURE() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + FFolder + "/missing\". No such file or directory");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ::close(socket);
}

}  // namespace
}  // namespace hyfs
