// The binary form of remote values (docs/protocol.md, "Values").
//
// EncodeValue writes a value as tagged bytes; DecodeValue reads exactly one
// value back from a buffer holding nothing else. The form is canonical: a
// value has one encoding, and decoding any accepted input then encoding the
// result gives the input back.
//
// The decoder takes untrusted input. It accepts at most kRtcMaxDepth nested
// containers, checks every length and count against the bytes left before it
// allocates, and rejects anything malformed with ERtcDecodeError, whose
// message says what was wrong and at which byte offset. Memory it allocates
// is proportional to the input size.
//
// The functions keep no state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Exceptions.h"
#include "rpc/RtcValue.h"

namespace hyfs {

// Containers (Array, Record, FunctionCall) nested in one another, the
// outermost counting as 1.
constexpr int kRtcMaxDepth = 64;

// Malformed encoded input.
class ERtcDecodeError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERtcDecodeError"; }
};

// The encoding of aValue. Throws EConvertError when aValue nests more than
// kRtcMaxDepth containers, as the decoder would refuse it.
RtcByteArray EncodeValue(const TRtcValue& aValue);
// Appends the encoding of aValue to aOut; on an exception aOut is unchanged.
void EncodeValue(const TRtcValue& aValue, RtcByteArray& aOut);
// The number of bytes EncodeValue writes for aValue; same exception.
size_t EncodedValueSize(const TRtcValue& aValue);

// The one value encoded in data[0, size). Throws ERtcDecodeError.
TRtcValue DecodeValue(const uint8_t* aData, size_t aSize);
inline TRtcValue DecodeValue(std::span<const uint8_t> aData) { return DecodeValue(aData.data(), aData.size()); }

}  // namespace hyfs
