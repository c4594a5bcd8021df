// The payload of a remote-function body: a version byte, a flags byte and the
// encoded value (docs/protocol.md), compressed with zlib when that pays.
//
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/Exceptions.h"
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
// as soon as the output passes aMaxSize; the inflated bytes are charged to
// aCharge (when set) as they come, a MiB at a time at most, and ERtcBudgetError
// is thrown as soon as it refuses some. The largest byte array of the value
// takes the inflated buffer for its bytes (DecodeValue), and that buffer
// grows with the output, doubling to a sixteenth of aMaxSize and then taking
// aMaxSize at once (its pages are used only as the output reaches them): a
// small body that claims a huge value costs little, and one of aMaxSize
// inflated bytes about aMaxSize beside its compressed body (at most a
// sixteenth more while the buffer is copied once).
// The decoded values are held to aMaxValue bytes and charged to aCharge too,
// as TRtcDecodeLimit says.
TRtcValue DecodePayload(const uint8_t* aData, size_t aSize, size_t aMaxSize = kRtcMaxBodySize,
                        const TRtcMemoryCharge& aCharge = {}, uint64_t aMaxValue = UINT64_MAX);
// The same for a payload the caller hands over: a plain one's largest byte
// array takes aPayload's buffer, and a compressed aPayload is freed once it
// has been inflated, before the value is decoded. aPayload is left valid but
// unspecified, or unchanged on ERtcDecodeError for a plain payload.
TRtcValue DecodePayload(RtcByteArray&& aPayload, size_t aMaxSize = kRtcMaxBodySize,
                        const TRtcMemoryCharge& aCharge = {}, uint64_t aMaxValue = UINT64_MAX);

}  // namespace hyfs
