// Seekable byte streams for the transfer and digest code: a file stream over
// one open descriptor, and a stream over bytes in memory; and the one kind of
// lock the service takes on files.
//
// A stream keeps its own position; file reads and writes go through
// pread/pwrite at that position, so no call depends on the descriptor's
// offset. A stream belongs to one thread at a time; different streams, also
// on the same file, may be used on different threads at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/ByteArray.h"
#include "base/FileDescriptor.h"
#include "service/storage/ChangePath.h"

namespace hyfs {

enum class ESeekOrigin { soBeginning, soCurrent, soEnd };

// Every lock the service takes on a file (read mode, the transfers, the
// hasher, the marker check) is of this one kind: an advisory record lock on
// the open file description (F_OFD_SETLK) over the whole file, taken without
// waiting. It conflicts with the fcntl and lockf record locks of other
// processes; belonging to the open file rather than to the process, it also
// keeps two opens of one file in this process apart (two readers never
// conflict), and no thread's close drops another's lock. Closing the
// descriptor releases it. aHandle must be open for reading (Read) or
// writing (Write).
enum class EFileLock { flRead, flWrite };
// Answers 0 when the lock is held, or the errno of the refusal (EAGAIN when
// another holder's lock conflicts). An answer that such locks are invalid or
// not supported for this file (EINVAL, ENOTSUP, ENOLCK) counts as held: the
// file is used without a lock.
int LockWholeFile(int aHandle, EFileLock aLock);

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to aCount bytes at the position and moves past them. Answers the
  // number read: fewer than asked only at the end of the stream. Throws
  // EInOutError when the system refuses.
  virtual int64_t Read(void* aBuffer, int64_t aCount) = 0;
  // Writes all aCount bytes at the position and moves past them; a position
  // beyond the end extends the stream with zero bytes. Throws EInOutError
  // when not all bytes can be written.
  virtual void WriteBuffer(const void* aBuffer, int64_t aCount) = 0;
  virtual int64_t Size() const = 0;

  int64_t Position() const { return FPosition; }
  // Moves the position and answers it. A position below 0 is refused with
  // EInOutError and leaves the position as it was.
  int64_t Seek(int64_t aOffset, ESeekOrigin aOrigin);

 protected:
  int64_t FPosition = 0;
};

class TFileStream final : public TStream {
 public:
  enum EMode {
    // The file must exist and must not be a folder; opened read-only with a
    // read lock (LockWholeFile) on the whole file, so a conflicting lock of
    // another process fails the open. Opening never waits, also not for a
    // named pipe without a writer. A socket, which cannot be opened, is
    // refused as "Not a regular file".
    fmRead,
    // As fmRead, and the file must be a regular file: a named pipe, device
    // or socket is refused at once ("Not a regular file").
    fmReadRegular,
    // The file must exist; opened for reading and writing without a lock.
    fmReadWrite,
    // The file is created (mode 0666 less the umask) or emptied; opened for
    // reading and writing without a lock.
    fmCreate,
  };

  // Throws EFOpenError (fmRead, fmReadWrite) or EFCreateError (fmCreate) with
  // the path and the reason. fmReadWrite and fmCreate change the file: its
  // path is walked with ResolveChangePath (ChangePath.h), a link to another
  // owner's file refused, and the file opened in the folder the walk opened.
  TFileStream(const std::string& aPath, EMode aMode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* aBuffer, int64_t aCount) override;
  void WriteBuffer(const void* aBuffer, int64_t aCount) override;
  int64_t Size() const override;
  // Sets the file's length; throws EInOutError.
  void SetSize(int64_t aSize);

  int Handle() const { return FHandle.Get(); }
  const std::string& Path() const { return FPath; }

 private:
  friend class TReplacementFile;
  TFileStream(std::string aPath, int aHandle) : FPath(std::move(aPath)), FHandle(aHandle) {}

  std::string FPath;
  TFileDescriptor FHandle;  // closing it also drops the advisory lock
};

// The new file that replaces a target whole (the TCP upload's): created empty
// in the folder of what aTarget resolves to (ResolveChangePath, a link as the
// last name followed under the rule; a link whose target is missing is
// replaced itself), as ".<name>.<pid>-<serial>.part", a name
// no other file has, and opened for reading and writing under a write lock
// (LockWholeFile). Its mode is 0666 less the umask, or the permission bits and
// owner of the file it replaces. Commit renames it over the target in one step
// (renameat within the folder the walk opened, so nothing on the path can
// divert it); otherwise the destructor removes it. Until then it stands in the
// file journal (FileJournal.h), so one a killed process left is removed at the
// next start. It is made unnamed (O_TMPFILE) and named only once its owner,
// mode and lock are set and the journal knows it; where the file system has
// no unnamed files it is named at once, under a journal intent that allows
// it the service's own owner until it is given the target's. One thread uses
// it.
class TReplacementFile {
 public:
  // Throws EFCreateError "Cannot create file \"<aTarget>\". <reason>": the
  // walk's reason (naming a refused link), EISDIR for a folder at the target,
  // or the system's.
  explicit TReplacementFile(const std::string& aTarget);
  ~TReplacementFile();
  TReplacementFile(const TReplacementFile&) = delete;
  TReplacementFile& operator=(const TReplacementFile&) = delete;

  TFileStream& File() { return *FFile; }
  // Renames the file over the target; it stays open. Throws EFCreateError.
  void Commit();

 private:
  // Makes the file as FName in FPlace's folder, known to the journal as
  // aPath, with aOld's owner and permission bits when it replaces that
  // file (aOld not null): 0 and FFile set, or the errno.
  int Create(const std::string& aPath, const struct stat* aOld);

  const std::string FTarget;  // as the caller named it, for messages
  TChangePath FPlace;         // the folder and name the file replaces
  std::string FName;          // the new file's name in FPlace.Folder()
  std::unique_ptr<TFileStream> FFile;
  bool FCommitted = false;
};

// A stream over a byte array it owns.
class TBytesStream final : public TStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(RtcByteArray aBytes) : FBytes(std::move(aBytes)) {}

  int64_t Read(void* aBuffer, int64_t aCount) override;
  void WriteBuffer(const void* aBuffer, int64_t aCount) override;
  int64_t Size() const override { return static_cast<int64_t>(FBytes.size()); }

  const RtcByteArray& Bytes() const { return FBytes; }
  // Hands the bytes over and leaves the stream empty.
  RtcByteArray TakeBytes();

 private:
  RtcByteArray FBytes;
};

}  // namespace hyfs
