// The byte-vector type of the whole system: byte arrays and byte streams of
// remote values, file parts, cipher input and output.
#pragma once

#include <cstdint>
#include <vector>

namespace hyfs {

using RtcByteArray = std::vector<uint8_t>;

}  // namespace hyfs
