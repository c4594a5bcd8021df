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
//
// An upload that claims its safe copy (ClaimSafeFile) is live while its entry
// stands and the file was claimed or written within kSafeCopyIdleLimit (the
// lifetime of an unused session): another upload that names the same file
// then is refused, so two uploads never write into one safe copy together.
//
// Each listed file that was made is also in the file journal (FileJournal.h),
// so that one left behind by a killed process is removed at the next start;
// removing an entry here drops it there.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hyfs {

// How long a claimed safe copy stays live without being written: the
// lifetime of an unused session, after which its upload cannot go on.
inline constexpr std::chrono::seconds kSafeCopyIdleLimit{600};

// Appends aFileName (no search for an equal entry). False when the list no
// longer exists.
bool AddSafeFile(const std::string& aFileName);

// For an upload that is about to create or empty aFileName: false when a live
// upload has claimed that file as its safe copy (see above; a claim counts as
// live while the file was claimed or last modified less than aIdleLimit ago).
// Otherwise true, and with aSafeCopy the name is appended as AddSafeFile does
// and claimed, and the file journal told that the file is about to be made
// (JournalIntendFile). Also true when the list no longer exists.
bool ClaimSafeFile(const std::string& aFileName, bool aSafeCopy,
                   std::chrono::seconds aIdleLimit = kSafeCopyIdleLimit);

// Ends the claims on aFileName without removing its entries, and drops its
// journal entry: for an upload whose safe copy could not be created.
void EndSafeFileClaim(const std::string& aFileName);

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
