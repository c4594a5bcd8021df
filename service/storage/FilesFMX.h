// FilesFMX: the attribute words the peer knows, the path tests of the file
// operations, and removal and renaming that answer with a text.
//
// Two attribute words travel to the peer, both 64-bit signed:
//   - the search-attribute word of a listing entry (MapSearchAttr), built
//     from the search bits below;
//   - the file-attribute word of one file or folder (MapFileAttributes),
//     built from the POSIX kind and mode bits (st_mode), links followed.
//
// All paths are local UTF-8 paths as MakeFilename hands them over. Nothing
// here keeps state: every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>

namespace hyfs {

struct TIOResultDetails;

// Search bits of a directory entry, the input of MapSearchAttr. This system's
// listing reports only read-only, hidden, folder and symbolic link.
inline constexpr int32_t kSearchReadOnly = 0x1;
inline constexpr int32_t kSearchHidden = 0x2;
inline constexpr int32_t kSearchSysFile = 0x4;
inline constexpr int32_t kSearchDirectory = 0x10;
inline constexpr int32_t kSearchArchive = 0x20;
inline constexpr int32_t kSearchNormal = 0x80;
inline constexpr int32_t kSearchTemporary = 0x100;
inline constexpr int32_t kSearchSymLink = 0x400;
inline constexpr int32_t kSearchCompressed = 0x800;
inline constexpr int32_t kSearchEncrypted = 0x4000;
inline constexpr int32_t kSearchVirtual = 0x10000;
inline constexpr int32_t kSearchInvalid = -1;  // the entry's status could not be read

// The search-attribute word of search bits; -1 stays -1, bits without a word
// bit are dropped, the link bit 0x400 becomes 0x20000.
int64_t MapSearchAttr(int32_t aAttr);

// The file-attribute word of a POSIX st_mode (kind and permission bits); a
// regular file has no kind bit. Never negative.
int64_t MapFileAttributes(uint32_t aMode);

// The exact inverse of MapFileAttributes: the st_mode kind and permission
// bits of a word; bits the word does not define are ignored, and a word
// without any defined bit is a regular file without permissions.
uint32_t MapToFileAttributes(int64_t aAttrs);

// The path tests. Each throws the named exception with the quoted message:
//   1. 1024 characters or more: EPathTooLongException "The specified path is
//      too long";
//   2. empty or only blanks and control characters: EInOutArgumentException
//      "Path is empty";
//   3. a control character (below 32): EInOutArgumentException "Invalid
//      characters in path".
void CheckPathText(const std::string& aPath);
// Tests 1 to 3, then
//   4. the parent folder does not exist: EDirectoryNotFoundException "The
//      specified path was not found";
//   5. not an existing non-folder (a link counts by its target):
//      EFileNotFoundException "The specified file was not found".
void CheckExistingFile(const std::string& aPath);
// Tests 1 to 3, then EDirectoryNotFoundException "The specified path was not
// found" unless aPath is an existing folder (a link counts by its target).
void CheckExistingFolder(const std::string& aPath);

// aPath names an existing entry that is not a folder, a link counting by its
// target (a dangling link does not count). No path tests.
bool IsExistingFile(const std::string& aPath);
// aPath names an existing folder or a link to one. No path tests.
bool IsExistingFolder(const std::string& aPath);

// The file-attribute word of an existing non-folder after CheckExistingFile.
int64_t GetFileAttrs(const std::string& aPath);
// The file-attribute word of an existing file or folder after tests 1 to 3;
// otherwise EPathNotFoundException "The specified path was not found".
int64_t GetFolderAttrs(const std::string& aPath);
// The file-attribute word of aPath without path tests (downloads); 0 when
// its attributes cannot be read at all (a dangling link, a missing path).
int64_t FileAttrsOrZero(const std::string& aPath);

// A negative aAttrs changes nothing and answers "". Otherwise the path tests
// run (SetFileAttrs: CheckExistingFile; SetFolderAttrs: CheckPathText) and
// the path gets exactly mode 0660 (file) or 0770 (folder), whatever else
// aAttrs holds, links followed under the rule of ChangePath.h. A failed test
// answers its message, a refused link "Cannot set the attributes of
// \"<path>\". <reason>"; a mode change the system refuses is not reported.
std::string SetFileAttrs(const std::string& aPath, int64_t aAttrs);
std::string SetFolderAttrs(const std::string& aPath, int64_t aAttrs);

// Removes aFileName when it names an existing non-folder, the last name not
// followed (a link is removed, also a dangling one or one to a folder, never
// its target) and links before it followed under the rule of ChangePath.h:
// "" on success and when there is nothing to remove (a missing name, a
// missing folder or a file on the way, a folder); "Cannot delete file
// \"<path>\". <reason>" for a refused link; "Delete failed" when the system
// refuses the removal or any step of finding the name (permission denied,
// too many links, an I/O error).
std::string DeleteFileEx(const std::string& aFileName);

// Renames aOldName to aNewName, replacing a file at the new name: "" on
// success. Neither last name is followed (a link is renamed, or replaced, as
// the link); links before them are followed under the rule of ChangePath.h,
// and a refused one answers "Cannot rename \"<old>\" to \"<new>\". <reason>".
// When the rename cannot happen the file at the new name is kept and the
// answer is "Rename failed" if aOldName is an existing non-folder; otherwise
// the exception of CheckExistingFile(aOldName) is thrown (the old name is
// missing, or is a folder).
std::string RenameFileEx(const std::string& aOldName, const std::string& aNewName);

// Apply received wire dates (aMod, aCreate, aAccess in this order, each only
// when greater than 1.0) to a file (SetFileDates: the tests of
// CheckExistingFile) or a folder (SetFolderDates: CheckExistingFolder), and
// record each failed step in aDetails under its bit (32 modification, 16
// creation, 64 access) with the message that stopped it. Setting the
// modification time keeps the access time and the reverse; links are
// followed under the rule of ChangePath.h, and a refused one stops the step
// with "Cannot set the dates of \"<path>\". <reason>". A change the system
// refuses is not reported. This system cannot
// set a creation time: a requested creation date runs its path tests and is
// then left as it is.
void SetFileDates(const std::string& aPath, TIOResultDetails& aDetails, double aMod, double aCreate, double aAccess);
void SetFolderDates(const std::string& aPath, TIOResultDetails& aDetails, double aMod, double aCreate, double aAccess);

}  // namespace hyfs
