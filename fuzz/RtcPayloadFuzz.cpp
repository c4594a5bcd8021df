// Feeds arbitrary bytes to the payload decoder: the header, the inflater and
// the value decoder behind it.
//
// Malformed input must fail with an hyfs::Exception and nothing worse, and
// a compressed body must never inflate past the bound, whatever it claims.
#include <cstdlib>

#include "rpc/RtcPayload.h"

namespace {

// Small enough that a crafted stream reaches it within libFuzzer's input
// sizes, so the bound itself gets exercised.
constexpr size_t kMaxSize = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  hyfs::TRtcValue value;
  try {
    value = hyfs::DecodePayload(aData, aSize, kMaxSize);
  } catch (const hyfs::Exception&) {
    return 0;
  }
  if (hyfs::EncodedValueSize(value) > kMaxSize) std::abort();
  return 0;
}
