// ChangePath: where a change the service makes for a client acts, found
// under the rule for symbolic links in shared folders.
//
// The service runs as root and opens whatever path a logged-on client names.
// When it changes a file for a client (creates, writes, truncates, renames
// onto, removes, changes mode, owner or dates), a symbolic link anywhere on
// the path is followed only when it is owned by root or by the owner of what
// it resolves to (the rule the system applies with fs.protected_symlinks):
// a link another user planted in a folder of its own, pointing at a file or
// folder of root's, is refused, and nothing changes. Links users make to
// their own files, and root's own links, work as ever. Reads follow links
// freely and do not come here.
//
// ResolveChangePath walks the path one name at a time with
// openat(O_PATH | O_NOFOLLOW) from an open folder, and answers an open folder
// and the last name in it: the change is then made with *at() calls on that
// folder (the last name opened with O_NOFOLLOW or acted on with
// AT_SYMLINK_NOFOLLOW), so no second walk of the path, which a renamed or
// newly planted entry could divert, ever happens. Links are followed as the
// system follows them: relative ones from their own folder, ".." from where
// a link led, at most kMaxChangeLinks links per path (then ELOOP).
//
// Nothing here keeps state; every function may run on any thread at once.
#pragma once

#include <string>

#include "base/FileDescriptor.h"

namespace hyfs {

// The most links one path may lead through, as the system allows.
inline constexpr int kMaxChangeLinks = 40;

// What becomes of a symbolic link as the last name of the path.
enum class ELastName {
  // Followed under the rule: the change acts on what the link resolves to
  // (create, write, truncate, change mode or dates). A link whose target is
  // missing leads to the missing name, which a creation then makes; "what
  // it resolves to" is then the folder the name would be made in.
  lnFollow,
  // Not followed: the change acts on the entry itself (remove, rename, and
  // the name a rename replaces). Links before the last name are still
  // followed under the rule.
  lnEntry,
};

// The answer of ResolveChangePath: the folder and the last name in it, or why
// there are none. Movable; owns the folder's descriptor.
class TChangePath {
 public:
  bool Ok() const { return FError == 0; }
  // 0, the errno that stopped the walk, or EACCES for a refused link.
  int Error() const { return FError; }
  // The refused link as a path (its folder as walked, and its name); empty
  // unless a link was refused.
  const std::string& RefusedLink() const { return FRefusedLink; }
  // Why the walk failed, to follow "Cannot <verb> \"<path>\". ": the
  // system's reason, or for a refused link
  //   The symbolic link "<link>" is not owned by root or by the owner of its target
  std::string Reason() const;

  // An O_PATH descriptor of the folder the change acts in (Ok only).
  int Folder() const { return FFolder.Get(); }
  // The name in Folder() the change acts on: never a link that was to be
  // followed (unless one was planted after the walk: open it with
  // O_NOFOLLOW), possibly missing; "." when the path names the folder itself
  // (it ends in "/", "." or "..", or a followed link pointed at a folder
  // that way).
  const std::string& Name() const { return FName; }
  // Folder() as a path (for messages and the names of new files): "/"-joined
  // from the walk, links replaced by where they led.
  const std::string& FolderPath() const { return FFolderPath; }
  // FolderPath() and Name() joined.
  std::string Path() const;

 private:
  friend class TChangePathWalker;
  friend TChangePath ResolveChangePath(const std::string& aPath, ELastName aLast);

  int FError = 0;
  std::string FRefusedLink;
  TFileDescriptor FFolder;
  std::string FFolderPath;
  std::string FName;
};

// Walks aPath (absolute, or relative to the working folder) under the rule.
// Fails with the errno of the first name that cannot be walked (ENOENT for a
// missing folder on the way, ENOTDIR for a file used as a folder, ELOOP past
// kMaxChangeLinks links), or with EACCES and the refused link.
TChangePath ResolveChangePath(const std::string& aPath, ELastName aLast);

}  // namespace hyfs
