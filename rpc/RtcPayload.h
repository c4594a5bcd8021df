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
// do not compress (most file data) cost no deflate time.
RtcByteArray EncodePayload(const TRtcValue& aValue, bool aCompress);

// Decodes a payload; throws ERtcDecodeError for an unknown version or flag,
// bad compressed data, a value larger than aMaxSize once inflated, or a
// malformed value.
TRtcValue DecodePayload(const uint8_t* aData, size_t aSize, size_t aMaxSize = kRtcMaxBodySize);

}  // namespace hyfs
