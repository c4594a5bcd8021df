#include "service/storage/ChangePath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "base/SystemError.h"

namespace hyfs {

namespace {

constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::string JoinPath(const std::string& aFolder, std::string_view aName) {
  std::string path = aFolder;
  if (path.empty() || path.back() != '/') path += '/';
  path += aName;
  return path;
}

// The path of the folder above aFolder as text: the last name dropped, or
// "/.." added where the last name is no folder's own name.
std::string UpPath(const std::string& aFolder) {
  if (aFolder == "/") return aFolder;
  const size_t slash = aFolder.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(aFolder)
                                                           : std::string_view(aFolder).substr(slash + 1);
  if (last == "." || last == "..") return aFolder + "/..";
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : aFolder.substr(0, slash);
}

std::vector<std::string_view> SplitNames(std::string_view aText) {
  std::vector<std::string_view> names;
  size_t at = 0;
  while (at < aText.size()) {
    const size_t slash = aText.find('/', at);
    const size_t end = slash == std::string_view::npos ? aText.size() : slash;
    if (end > at) names.push_back(aText.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace

// One walk: the links followed so far and the first failure.
class TChangePathWalker {
 public:
  // Walks aText from the folder aAt.Folder (or from "/" when aText is
  // absolute) and leaves in aAt the folder and the last name. With
  // aFollowLast a link as the last name is followed under the rule.
  bool Walk(TChangePath& aAt, std::string_view aText, bool aFollowLast) {
    if (aText.empty() || aText.find('\0') != std::string_view::npos) return Fail(ENOENT);
    if (aText.front() == '/') {
      aAt.FFolder.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!aAt.FFolder.Valid()) return Fail(errno);
      aAt.FFolderPath = "/";
    }
    const std::vector<std::string_view> names = SplitNames(aText);
    // A last name that only a folder can be ("x/", "x/.", "x/..") is
    // entered like the names before it; the path then names that folder.
    const bool lastIsName = !names.empty() && aText.back() != '/' && names.back() != "." && names.back() != "..";
    const size_t folders = lastIsName ? names.size() - 1 : names.size();
    for (size_t i = 0; i < folders; ++i)
      if (!Enter(aAt, names[i])) return false;
    if (!lastIsName) {
      aAt.FName = ".";
      return true;
    }
    aAt.FName = std::string(names.back());
    return !aFollowLast || FollowLast(aAt);
  }

  bool Fail(int aError) {
    FError = aError;
    return false;
  }

  int FError = 0;
  std::string FRefusedLink;

 private:
  // Moves aAt into the folder aName of it leads to.
  bool Enter(TChangePath& aAt, std::string_view aName) {
    if (aName == ".") return true;
    const std::string name(aName);
    if (aName == "..") {
      TFileDescriptor up(::openat(aAt.FFolder.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.Valid()) return Fail(errno);
      aAt.FFolder = std::move(up);
      aAt.FFolderPath = UpPath(aAt.FFolderPath);
      return true;
    }
    TFileDescriptor entry(::openat(aAt.FFolder.Get(), name.c_str(), kPathFlags));
    struct stat status;
    if (!entry.Valid() || ::fstat(entry.Get(), &status) != 0) return Fail(errno);
    if (S_ISDIR(status.st_mode)) {
      aAt.FFolder = std::move(entry);
      aAt.FFolderPath = JoinPath(aAt.FFolderPath, name);
      return true;
    }
    if (!S_ISLNK(status.st_mode)) return Fail(ENOTDIR);
    TChangePath target;
    TFileDescriptor object;
    if (!Follow(aAt, name, entry, status, target, object)) return false;
    if (!object.Valid()) return Fail(ENOENT);
    if (::fstat(object.Get(), &status) != 0) return Fail(errno);
    if (!S_ISDIR(status.st_mode)) return Fail(ENOTDIR);
    aAt.FFolder = std::move(object);
    aAt.FFolderPath = target.FName == "." ? target.FFolderPath : JoinPath(target.FFolderPath, target.FName);
    return true;
  }

  // Follows a link as the last name: aAt then holds where it leads.
  bool FollowLast(TChangePath& aAt) {
    TFileDescriptor entry(::openat(aAt.FFolder.Get(), aAt.FName.c_str(), kPathFlags));
    if (!entry.Valid()) return errno == ENOENT ? true : Fail(errno);
    struct stat status;
    if (::fstat(entry.Get(), &status) != 0) return Fail(errno);
    if (!S_ISLNK(status.st_mode)) return true;
    TChangePath target;
    TFileDescriptor object;
    if (!Follow(aAt, aAt.FName, entry, status, target, object)) return false;
    aAt.FFolder = std::move(target.FFolder);
    aAt.FFolderPath = std::move(target.FFolderPath);
    aAt.FName = std::move(target.FName);
    return true;
  }

  // Follows the link aName of aAt (open as aLink, with status aLinkStatus):
  // aTarget gets the folder and name it resolves to, aObject an O_PATH
  // descriptor of what is there (none when the name is missing). Refuses
  // the link unless root or the owner of that object (of the folder, when
  // the name is missing) owns it.
  bool Follow(const TChangePath& aAt, const std::string& aName, const TFileDescriptor& aLink,
              const struct stat& aLinkStatus, TChangePath& aTarget, TFileDescriptor& aObject) {
    if (++FLinks > kMaxChangeLinks) return Fail(ELOOP);
    // On the heap: a chain of links nests this call kMaxChangeLinks deep.
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(aLink.Get(), "", text.data(), text.size());
    if (length < 0) return Fail(errno);
    if (static_cast<size_t>(length) >= text.size()) return Fail(ENAMETOOLONG);
    text.resize(static_cast<size_t>(length));
    aTarget.FFolder.Reset(::fcntl(aAt.FFolder.Get(), F_DUPFD_CLOEXEC, 0));
    if (!aTarget.FFolder.Valid()) return Fail(errno);
    aTarget.FFolderPath = aAt.FFolderPath;
    if (!Walk(aTarget, text, true)) return false;

    struct stat status;
    if (aTarget.FName == ".") {
      aObject.Reset(::fcntl(aTarget.FFolder.Get(), F_DUPFD_CLOEXEC, 0));
    } else {
      aObject.Reset(::openat(aTarget.FFolder.Get(), aTarget.FName.c_str(), kPathFlags));
    }
    if (aObject.Valid()) {
      if (::fstat(aObject.Get(), &status) != 0) return Fail(errno);
      // The walk followed any link there; one now is newly planted.
      if (S_ISLNK(status.st_mode)) return Fail(ELOOP);
    } else {
      if (errno != ENOENT) return Fail(errno);
      if (::fstat(aTarget.FFolder.Get(), &status) != 0) return Fail(errno);
    }
    if (aLinkStatus.st_uid != 0 && aLinkStatus.st_uid != status.st_uid) {
      FRefusedLink = JoinPath(aAt.FFolderPath, aName);
      return Fail(EACCES);
    }
    return true;
  }

  int FLinks = 0;
};

std::string TChangePath::Reason() const {
  if (!FRefusedLink.empty())
    return "The symbolic link \"" + FRefusedLink + "\" is not owned by root or by the owner of its target";
  return SystemReason(FError);
}

std::string TChangePath::Path() const { return FName == "." ? FFolderPath : JoinPath(FFolderPath, FName); }

TChangePath ResolveChangePath(const std::string& aPath, ELastName aLast) {
  TChangePath path;
  TChangePathWalker walker;
  if (aPath.empty() || aPath.front() != '/') {
    path.FFolder.Reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    path.FFolderPath = ".";
    if (!path.FFolder.Valid()) walker.Fail(errno);
  }
  if (walker.FError == 0 && walker.Walk(path, aPath, aLast == ELastName::lnFollow)) return path;
  TChangePath failed;
  failed.FError = walker.FError;
  failed.FRefusedLink = std::move(walker.FRefusedLink);
  return failed;
}

}  // namespace hyfs
