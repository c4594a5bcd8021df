// Feeds arbitrary names to the peers' file-name codec.
//
// Neither direction may fail on any bytes. A local name without "%" must come
// back unchanged through the peers' form, and that form must hold none of
// the characters a peer's names cannot hold, nor "/", nor a space that ends
// a component. Decoding is also run on the raw bytes, since a peer chooses
// the names the service decodes.
#include <cstdlib>
#include <string>

#include "protocol/HYFSCommon.h"

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string name(reinterpret_cast<const char*>(aData), aSize);

  const std::string decoded = hyfs::DecodeFileName(name);
  // A decoded name is a local name; its peers' form decodes to it again
  // unless it holds "%" (which is never escaped).
  if (decoded.find('%') == std::string::npos) Check(hyfs::DecodeFileName(hyfs::EncodeFileName(decoded)) == decoded);

  const std::string encoded = hyfs::EncodeFileName(name);
  Check(encoded.find_first_of("/\"*:<>?|") == std::string::npos);
  for (size_t i = 0; i < encoded.size(); ++i) {
    const bool endsComponent = i + 1 == encoded.size() || encoded[i + 1] == '\\';
    Check(!(encoded[i] == ' ' && endsComponent));
  }
  if (name.find('%') == std::string::npos) Check(hyfs::DecodeFileName(encoded) == name);
  return 0;
}
