// FileJournal: the files the service is making and has not yet moved into
// place or deleted (the safe copies of uploads, the temporary files of the
// TCP transfer), kept on disk so that what a killed process left behind is
// removed at the next start.
//
// The journal is one small file ("HYFS.journal" in the settings folder),
// owned by the service, mode 0600. Each change (a file about to be made, made,
// moved into place or deleted: three per upload, never per part) is one
// record appended with one write, which outlives a killed process without a
// sync; a record a kill cut short ends the reading. At start, and whenever
// the records appended pass 256 KiB, the journal is written anew with only
// its entries: a mkstemp file in the same folder, synced and renamed over the
// old one, so a reader sees one form or the other.
//
// Each entry names a file by its full path and by what the service made:
// device, inode, owner and (where the file system keeps one) birth time, so
// that a new file given a freed inode number is not taken for it. At start, StartFileJournal removes the file an
// entry names only when it still is that regular file, reached without
// following any symbolic link on the way; a path since replaced by a link,
// a folder or another file stays as it is. A journal that is not a regular
// file of the service's user, mode 0600 with one name, is not read at all.
//
// Until StartFileJournal the journal is off and the other calls do nothing,
// so code that makes files (and its tests) works without one.
//
// Thread safety: every function may be called from any thread; one lock
// keeps the entries and the file in step (held while the file is written).
#pragma once

#include <cstdint>
#include <string>

namespace hyfs {

// "HYFS.journal" in GetSettingsFolder(); "" when there is no settings folder.
std::string FileJournalPath();

// Removes the files the journal at aJournalPath names that are still as the
// service made them (see above), and the journal's own temporary files, then
// keeps the journal there, emptied (a journal file is first made with the
// first entry). Call once at start, only while holding the service's lock
// file (no other process of the service makes files then). Answers how many
// files were removed. A journal that cannot be emptied (or an empty
// aJournalPath) leaves the journal off.
int StartFileJournal(const std::string& aJournalPath);

// Turns the journal off; the entries in its file stay there, as after a
// kill. For tests.
void StopFileJournal();

// Records the file open at aHandle as made at aPath (which must be an
// absolute path), replacing an entry of the same path. Best effort: a journal
// that cannot be written does not fail the caller.
void JournalAddFile(int aHandle, const std::string& aPath);

// Records that the service is about to create a file at aPath (an absolute
// path) that will belong to aOwner, replacing an entry of the same path: a
// process killed between the creation and JournalAddFile leaves an entry
// that knows no inode. At start such an entry removes the file only where
// the file system keeps birth times, the file was born after the entry was
// made and is not the file that stood at aPath then (and is a regular file
// of aOwner, or of the service's own user, which makes the file before it
// gives it to aOwner, reached without links). Drop the entry when the
// creation fails.
void JournalIntendFile(const std::string& aPath, uint32_t aOwner);

// Drops the entry of aPath, if any.
void JournalDropFile(const std::string& aPath);

// Whether the journal holds an entry of aPath. For tests.
bool JournalHasFile(const std::string& aPath);

}  // namespace hyfs
