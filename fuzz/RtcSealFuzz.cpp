// Feeds arbitrary bytes to the opening of sealed remote-function bodies, and
// what opens to the payload decoder behind it.
//
// The first byte picks the mode:
//   even: the rest is a sealed body as it comes off the wire; it must fail to
//         open with ERtcSealError (forging a tag is out of a fuzzer's reach,
//         so whatever opens is decoded like a real request);
//   odd:  the rest is a plaintext, sealed here under a fixed nonce; it must
//         open to the same bytes, must not open under the answer's associated
//         data or with any one byte altered, and then goes to the payload
//         decoder, which is how a hostile but authenticated peer reaches it.
// Anything but an hyfs::Exception escaping, or a broken property, aborts.
#include <cstdlib>
#include <cstring>

#include "rpc/RtcPayload.h"
#include "rpc/RtcSeal.h"

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

// Derived once: the key derivation is slow on purpose.
const hyfs::TRtcSealKey& Key() {
  static const hyfs::TRtcSealKey key("fuzz key text");
  return key;
}

constexpr hyfs::TRtcNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr size_t kMaxSize = 1024 * 1024;

void Decode(const hyfs::RtcByteArray& aPayload) {
  try {
    const hyfs::TRtcValue value = hyfs::DecodePayload(aPayload.data(), aPayload.size(), kMaxSize);
    Check(hyfs::EncodedValueSize(value) <= kMaxSize);
  } catch (const hyfs::Exception&) {
  }
}

bool Opens(const std::string& aAad, const hyfs::RtcByteArray& aSealed) {
  try {
    (void)hyfs::RtcOpen(Key(), aAad, aSealed.data(), aSealed.size());
    return true;
  } catch (const hyfs::ERtcSealError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  const std::string requestAad = hyfs::RtcRequestAad("/fuzz", {{"filename", "SID1"}});
  const uint8_t* rest = aData + 1;
  const size_t restSize = aSize - 1;

  if (aData[0] % 2 == 0) {
    // As a "seal" header, then as a body.
    try {
      hyfs::TRtcNonce nonce;
      (void)hyfs::RtcOpenStamp(Key(), requestAad, std::string_view(reinterpret_cast<const char*>(rest), restSize),
                               nonce);
      std::abort();  // nothing forged opens
    } catch (const hyfs::ERtcSealError&) {
    }
    hyfs::RtcByteArray opened;
    try {
      opened = hyfs::RtcOpen(Key(), requestAad, rest, restSize);
    } catch (const hyfs::ERtcSealError&) {
      return 0;
    }
    Decode(opened);
    return 0;
  }

  const hyfs::RtcByteArray sealed = hyfs::RtcSealWithNonce(Key(), requestAad, kNonce, rest, restSize);
  Check(sealed.size() == restSize + hyfs::kRtcSealOverhead);
  Check(std::memcmp(sealed.data(), kNonce.data(), hyfs::kRtcNonceSize) == 0);
  const hyfs::RtcByteArray opened = hyfs::RtcOpen(Key(), requestAad, sealed.data(), sealed.size());
  Check(opened.size() == restSize && (restSize == 0 || std::memcmp(opened.data(), rest, restSize) == 0));

  // The same body replayed as an answer, or cut short, does not open.
  Check(!Opens(hyfs::RtcResponseAad("/fuzz", kNonce), sealed));
  Check(!Opens(requestAad, hyfs::RtcByteArray(sealed.begin(), sealed.end() - 1)));
  // One altered byte anywhere, chosen by the input, does not open either.
  hyfs::RtcByteArray altered = sealed;
  const size_t at = restSize == 0 ? 0 : rest[0] * 131u % altered.size();
  altered[at] ^= static_cast<uint8_t>(aData[0] | 1);
  Check(!Opens(requestAad, altered));

  Decode(opened);
  return 0;
}
