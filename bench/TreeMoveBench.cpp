// TreeMoveBench: one "movedir" of a large tree through the running service,
// as a peer calls it, timed, and then checked: every file at its new place
// and nothing left at the old one.
//
//   TreeMoveBench --port P --folder LOCALPATH [--to LOCALPATH] --shape deep|wide --count N
//
// Under --folder (which must not hold "tree") it makes "tree/d": for
// "deep", N nested folders "d", each holding a one-byte file "f"; for
// "wide", one folder of N empty files. Then it moves "tree/d" to "moved/d"
// under --to (by default --folder; on another file system no file can move,
// and the move walks the whole tree) and counts the files found there and
// left behind. The trees are made and read one folder at a time with the
// *at() calls (their paths are far longer than the system takes in one
// piece) and left in place for the caller.
//
// The channel key is the one of the settings folder (run it with the
// service's HYFS_SHARED_FOLDER). It prints the time, the counts and the
// answer; the last line is
// "RESULT shape=<s> count=<n> ms=<move> moved=<files> left=<files>";
// the exit status is 1 unless every file is at one of the two places. Run by hand
// (bench/tree_move.sh, which reads the service's memory around it).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "BenchLogon.h"
#include "base/FileDescriptor.h"
#include "protocol/HYFSCommon.h"
#include "rpc/RtcClientModule.h"
#include "settings/ServiceKeys.h"

using namespace hyfs;

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void Check(bool aOk, const std::string& aWhat) {
  if (!aOk) throw std::runtime_error(aWhat + ": " + std::strerror(errno));
}

void MakeFile(int aFolder, const char* aName, const char* aBytes) {
  TFileDescriptor file(::openat(aFolder, aName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  Check(file.Valid(), std::string("create ") + aName);
  const size_t size = std::strlen(aBytes);
  Check(::write(file.Get(), aBytes, size) == static_cast<ssize_t>(size), std::string("write ") + aName);
}

// Makes aFolder/d in the shape asked for.
void MakeTree(const std::string& aFolder, bool aDeep, long aCount) {
  TFileDescriptor at(::open(aFolder.c_str(), kOpenFolder));
  Check(at.Valid(), "open " + aFolder);
  Check(::mkdirat(at.Get(), "d", 0755) == 0, "mkdir d");
  at.Reset(::openat(at.Get(), "d", kOpenFolder));
  Check(at.Valid(), "open d");
  if (!aDeep) {
    char name[32];
    for (long i = 0; i < aCount; ++i) {
      std::snprintf(name, sizeof(name), "file-%07ld.dat", i);
      MakeFile(at.Get(), name, "");
    }
    return;
  }
  for (long level = 1; level <= aCount; ++level) {
    MakeFile(at.Get(), "f", "x");
    if (level == aCount) break;
    Check(::mkdirat(at.Get(), "d", 0755) == 0, "mkdir d");
    at.Reset(::openat(at.Get(), "d", kOpenFolder));
    Check(at.Valid(), "open d");
  }
}

// The files under aPath/d: for a deep tree down the folders "d", for a wide
// one in the folder itself.
long CountFiles(const std::string& aPath, bool aDeep) {
  TFileDescriptor at(::open((aPath + "/d").c_str(), kOpenFolder));
  long files = 0;
  if (!aDeep) {
    if (!at.Valid()) return 0;
    DIR* dir = ::fdopendir(at.Release());
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_type == DT_REG) ++files;
    ::closedir(dir);
    return files;
  }
  while (at.Valid()) {
    struct stat status;
    if (::fstatat(at.Get(), "f", &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) ++files;
    at.Reset(::openat(at.Get(), "d", kOpenFolder));
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string folder, to, shape;
  long count = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--folder") == 0) folder = argv[i + 1];
    if (std::strcmp(argv[i], "--to") == 0) to = argv[i + 1];
    if (std::strcmp(argv[i], "--shape") == 0) shape = argv[i + 1];
    if (std::strcmp(argv[i], "--count") == 0) count = std::atol(argv[i + 1]);
  }
  if (port == 0 || folder.empty() || (shape != "deep" && shape != "wide") || count < 1) {
    std::fprintf(stderr,
                 "usage: TreeMoveBench --port P --folder LOCALPATH [--to LOCALPATH] --shape deep|wide --count N\n");
    return 2;
  }
  if (to.empty()) to = folder;
  const bool deep = shape == "deep";
  try {
    Check(::mkdir((folder + "/tree").c_str(), 0755) == 0, "mkdir tree");
    MakeTree(folder + "/tree", deep, count);

    TRtcClientModuleSettings settings;
    settings.Port = port;
    settings.SecureKey = ReadServiceKeys().TransferKey;
    settings.SocketTimeout = std::chrono::seconds(600);
    TRtcClientModule client(settings);
    BenchLogOn(client);

    TRtcFunctionInfo move("movedir");
    move.Field("oldpath").SetText(EncodeFileName(folder + "/tree/d"));
    move.Field("newpath").SetText(EncodeFileName(to + "/moved/d"));
    const auto start = std::chrono::steady_clock::now();
    const TRtcValue result = client.Call(move);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string answer = result.isNull()                                 ? "null"
                         : result.Type() == TRtcValueType::rtc_Exception ? result.asException()
                                                                         : result.TypeName();
    if (answer.size() > 200) answer = answer.substr(0, 100) + "..." + answer.substr(answer.size() - 60);

    const long moved = CountFiles(to + "/moved", deep);
    const long left = CountFiles(folder + "/tree", deep);
    std::printf("\"movedir\" of a %s tree of %ld: %.0f ms, %ld files moved, %ld left, answer: %s\n", shape.c_str(),
                count, ms, moved, left, answer.c_str());
    std::printf("RESULT shape=%s count=%ld ms=%.0f moved=%ld left=%ld\n", shape.c_str(), count, ms, moved, left);
    return moved + left == count ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "TreeMoveBench: %s\n", e.what());
    return 1;
  }
}
