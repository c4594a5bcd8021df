// Feeds arbitrary bytes to the readers of the TCP file transfer, as one
// connection's received stream cut into reads of varying size.
//
// Input: a flags byte (bit 0: the connection is sealed, as after "/START";
// bit 1: the stream starts with a line of nearly 16384 bytes), a byte that
// seeds the read sizes, then the stream. Plain: the lines taken, and where
// reading stops (a line too long, or the stream's end), must not depend on
// how the reads cut the stream: every read size gives what one read of the
// whole stream gives. A line never holds LF and stands for at most 16384
// received bytes. Each line also goes where a file-name line goes (Base64
// text, then the peers' file-name form), which may only fail with an
// hyfs::Exception. Sealed: the stream is taken as line records; none may
// open (nobody without the key can make one), and a header out of bounds
// stops the reading before its record is read.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "protocol/HYFSCommon.h"
#include "protocol/TransferCipher.h"
#include "service/servers/AppServer_Transfers.h"

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

struct TOutcome {
  std::vector<std::string> Lines;
  std::vector<size_t> Taken;
  bool TooLong = false;
  size_t Left = 0;  // bytes received and not taken at the stream's end

  bool operator==(const TOutcome&) const = default;
};

// Reads lines the way a connection does, with reads of the sizes aNextSize
// answers, until the stream is used up or a line is too long.
template <typename NextSize>
TOutcome ReadLines(const uint8_t* aStream, size_t aSize, NextSize aNextSize) {
  TOutcome outcome;
  std::vector<uint8_t> received;
  size_t head = 0;
  size_t sent = 0;
  for (;;) {
    std::string line;
    size_t taken = 0;
    const hyfs::ETransferLine scan = hyfs::ScanTransferLine(received.data() + head, received.size() - head, line,
                                                            taken);
    if (scan == hyfs::ETransferLine::Line) {
      Check(taken >= 1 && taken <= 16386 && head + taken <= received.size());
      Check(line.find('\n') == std::string::npos);
      outcome.Lines.push_back(line);
      outcome.Taken.push_back(taken);
      head += taken;
      continue;
    }
    if (scan == hyfs::ETransferLine::TooLong) {
      Check(received.size() - head > 16384);
      // How much more had arrived by then depends on the reads: Left stays 0.
      outcome.TooLong = true;
      return outcome;
    }
    if (sent == aSize) break;
    const size_t count = std::min(aNextSize(), aSize - sent);
    received.insert(received.end(), aStream + sent, aStream + sent + count);
    sent += count;
  }
  outcome.Left = received.size() - head;
  return outcome;
}

// Line records as a sealed connection reads them, under a fixed key.
void ReadRecords(const uint8_t* aStream, size_t aSize) {
  static const hyfs::TTransferMasterKey kMaster = {1, 2, 3};
  hyfs::TTransferRecords records(hyfs::ETransferSender::Service);
  records.SetKeys(kMaster, hyfs::TTransferRandom{}, hyfs::TTransferRandom{});
  if (aSize < hyfs::kTransferHeaderSize) return;
  size_t length = 0;
  try {
    length = hyfs::TransferRecordLength(aStream, hyfs::ETransferItem::Line);
  } catch (const hyfs::ETransferRecordError&) {
    return;
  }
  Check(length <= hyfs::kMaxTransferLine);
  const size_t size = length + hyfs::kTransferRecordOverhead;
  if (size > aSize) return;
  std::vector<uint8_t> record(aStream, aStream + size);
  try {
    records.In().OpenInPlace(hyfs::ETransferItem::Line, record.data(), record.size());
    Check(false);
  } catch (const hyfs::ETransferRecordError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 2) return 0;
  const bool keyed = (aData[0] & 1) != 0;
  uint32_t state = aData[1] * 2654435761u + 1;
  // Bit 1: the stream starts with a run of "x" that brings the first line
  // to within a few bytes of the limit, which short inputs cannot reach.
  std::vector<uint8_t> streamBytes;
  if ((aData[0] & 2) != 0) streamBytes.assign(16376 + aData[1] % 16, 'x');
  streamBytes.insert(streamBytes.end(), aData + 2, aData + aSize);
  const uint8_t* stream = streamBytes.data();
  const size_t size = streamBytes.size();

  if (keyed) {
    ReadRecords(stream, size);
    return 0;
  }
  const TOutcome whole = ReadLines(stream, size, [&] { return size; });
  const TOutcome cut = ReadLines(stream, size, [&] {
    state = state * 1103515245u + 12345u;
    // Mostly small reads, now and then a large one, never none.
    return (state >> 16) % 4 == 0 ? size_t{1} + (state >> 8) % 20000 : size_t{1} + (state >> 12) % 512;
  });
  Check(whole == cut);

  for (const std::string& line : whole.Lines) {
    try {
      (void)hyfs::DecodeFileName(hyfs::Base64Decode(line));
    } catch (const hyfs::Exception&) {
    }
  }
  return 0;
}
