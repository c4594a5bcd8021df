// SafeFilesList: the process-wide list of safe-copy files.
//
// An upload that asks for a safe copy writes a temporary file first and moves
// it onto its final name when it finishes. While it is unfinished its full
// local path stands in this list, so that whatever is still listed when the
// service shuts down can be deleted.
//
// The list exists from program start until the first DeleteSafeFiles(true);
// afterwards every call answers as for a missing list. Entries keep their
// insertion order and the same name may stand in it more than once.
//
// Thread safety: every function may be called from any thread at any time;
// the list's own lock guards it (DeleteSafeFiles holds it while deleting).
// Releasing the list is safe only once no request can reach it any more.
#pragma once

#include <string>
#include <vector>

namespace hyfs {

// Appends aFileName (no search for an equal entry). False when the list no
// longer exists.
bool AddSafeFile(const std::string& aFileName);

// Removes every entry equal to aFileName, compared byte for byte (letter case
// matters). True also when nothing matched; false when the list no longer
// exists.
bool RemoveSafeFile(const std::string& aFileName);

// Deletes every listed file with DeleteFileEx (results ignored), empties the
// list, and releases it when aFreeList is true. Does nothing when the list no
// longer exists.
void DeleteSafeFiles(bool aFreeList);

// A copy of the entries in list order; empty when the list no longer exists.
// For tests and diagnostics.
std::vector<std::string> SafeFilesSnapshot();

}  // namespace hyfs
