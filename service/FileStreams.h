// Seekable byte streams for the transfer and digest code: a file stream over
// one open descriptor, and a stream over bytes in memory.
//
// A stream keeps its own position; file reads and writes go through
// pread/pwrite at that position, so no call depends on the descriptor's
// offset. A stream belongs to one thread at a time; different streams, also
// on the same file, may be used on different threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "rpc/RtcValue.h"

namespace hyfs {

enum class ESeekOrigin { soBeginning, soCurrent, soEnd };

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
    // shared advisory lock on the whole file taken without waiting, so a
    // conflicting lock of another process fails the open. A file system that
    // does not support such locks is no error.
    fmRead,
    // The file must exist; opened for reading and writing without a lock.
    fmReadWrite,
    // The file is created (mode 0666 less the umask) or emptied; opened for
    // reading and writing without a lock.
    fmCreate,
  };

  // Throws EFOpenError (fmRead, fmReadWrite) or EFCreateError (fmCreate) with
  // the path and the system's reason.
  TFileStream(const std::string& aPath, EMode aMode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* aBuffer, int64_t aCount) override;
  void WriteBuffer(const void* aBuffer, int64_t aCount) override;
  int64_t Size() const override;

  int Handle() const { return FHandle; }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  int FHandle = -1;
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
