// The payload of a remote-function body: a version byte, a flags byte and the
// encoded value (docs/protocol.md), compressed with zlib when that pays.
//
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rpc/RtcCodec.h"
#include "rpc/RtcValue.h"

namespace hyfs {

constexpr uint8_t kRtcPayloadVersion = 1;
constexpr uint8_t kRtcPayloadCompressed = 0x01;
// The largest body, sealed or not, and the largest decompressed value.
constexpr size_t kRtcMaxBodySize = 256u * 1024 * 1024;
// Values up to this size are never compressed.
constexpr size_t kRtcCompressThreshold = 256;

// Encodes aValue; with aCompress, deflates it (zlib level 1) when it is larger
// than kRtcCompressThreshold and a sample of its start shrinks, so bodies that
// do not compress (most file data) cost no deflate time. The sample is the
// first 4 KiB and must deflate to below 90% of its size; the compressed form
// is kept only when it is smaller than the plain one.
RtcByteArray EncodePayload(const TRtcValue& aValue, bool aCompress);

// Byte arrays and streams of at least this many bytes are referred to by
// EncodePayloadPieces, not copied.
constexpr size_t kRtcMinReferredBytes = 16 * 1024;

// The payload EncodePayload answers, as pieces: the plain form refers to the
// large byte arrays and streams inside aValue (which must outlive the pieces
// unchanged) instead of copying them; a compressed form is one piece of its
// own. The same bytes, laid end to end, as EncodePayload's.
TRtcEncodedPieces EncodePayloadPieces(const TRtcValue& aValue, bool aCompress);

// Decodes a payload; throws ERtcDecodeError for an unknown version or flag,
// bad, truncated or trailing compressed data, an encoded value larger than
// aMaxSize (inflated or sent plain), or a malformed value. Inflating stops
// as soon as the output passes aMaxSize, and its buffer grows with the
// output (without copying or zero-filling what it holds), so a small body
// that claims a huge value costs little and a large one about twice its
// inflated size: the inflated bytes and the value decoded from them.
TRtcValue DecodePayload(const uint8_t* aData, size_t aSize, size_t aMaxSize = kRtcMaxBodySize);

}  // namespace hyfs
