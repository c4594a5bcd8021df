// Seekable byte streams for the transfer and digest code: a file stream over
// one open descriptor, and a stream over bytes in memory; and the one kind of
// lock the service takes on files.
//
// A stream keeps its own position; file reads and writes go through
// pread/pwrite at that position, so no call depends on the descriptor's
// offset. A stream belongs to one thread at a time; different streams, also
// on the same file, may be used on different threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/ByteArray.h"
#include "base/FileDescriptor.h"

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
  // the path and the system's reason.
  TFileStream(const std::string& aPath, EMode aMode);
  // A new, empty regular file of a name no other file has, in the folder of
  // aBeside (which need not exist), opened for reading and writing under a
  // write lock (LockWholeFile). Its mode is 0666 less the umask, or the
  // permission bits and owner of aBeside when that is an existing file.
  // Throws EFCreateError naming aBeside with the system's reason. The file
  // stands in the file journal (FileJournal.h) until the stream is destroyed
  // after the caller renamed or removed it; one still in place then stays in
  // the journal and is removed at the next start.
  static std::unique_ptr<TFileStream> CreateBeside(const std::string& aBeside);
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
  TFileStream(std::string aPath, int aHandle) : FPath(std::move(aPath)), FHandle(aHandle) {}

  std::string FPath;
  TFileDescriptor FHandle;  // closing it also drops the advisory lock
  bool FJournaled = false;  // made by CreateBeside: FPath stands in the file journal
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
