// Feeds arbitrary bytes to the value decoder.
//
// Malformed input must fail with an hyfs::Exception and nothing worse. Input
// that decodes must encode back to exactly the same bytes, since the codec is
// canonical, and decode again to an equal value. The typed reads run on what
// decoded too, since a conversion of a hostile number or text must fail cleanly.
#include <cstdlib>
#include <cstring>

#include "rpc/RtcCodec.h"

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

void ReadEveryWay(const hyfs::TRtcValue& aValue) {
  // Each read either answers or throws an hyfs::Exception; anything else
  // escapes and is reported by libFuzzer.
  auto attempt = [](auto aRead) {
    try {
      aRead();
    } catch (const hyfs::Exception&) {
    }
  };
  attempt([&] { (void)aValue.asBoolean(); });
  attempt([&] { (void)aValue.asInteger(); });
  attempt([&] { (void)aValue.asLargeInt(); });
  attempt([&] { (void)aValue.asFloat(); });
  attempt([&] { (void)aValue.asDateTime(); });
  attempt([&] { (void)aValue.asString(); });
  attempt([&] { (void)aValue.asByteArray(); });
  attempt([&] { (void)aValue.asException(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  hyfs::TRtcValue value;
  try {
    value = hyfs::DecodeValue(aData, aSize);
  } catch (const hyfs::Exception&) {
    return 0;
  }

  const hyfs::RtcByteArray encoded = hyfs::EncodeValue(value);
  Check(encoded.size() == aSize && std::memcmp(encoded.data(), aData, aSize) == 0);
  Check(hyfs::EncodedValueSize(value) == aSize);
  Check(hyfs::DecodeValue(encoded) == value);

  const hyfs::TRtcValue copy = value;
  Check(copy == value);

  ReadEveryWay(value);
  if (value.Type() == hyfs::TRtcValueType::rtc_Array) {
    const hyfs::TRtcArray& array = value.asArray();
    for (size_t i = 0; i < array.Count(); ++i) ReadEveryWay(array[i]);
  } else if (value.Type() == hyfs::TRtcValueType::rtc_Record || value.Type() == hyfs::TRtcValueType::rtc_FunctionCall) {
    const hyfs::TRtcRecord& record = value.asRecord();
    for (size_t i = 0; i < record.Count(); ++i) {
      ReadEveryWay(record.FieldValue(i));
      // Lookup by name, in another case, finds the same field.
      std::string upper = record.FieldName(i);
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      Check(record.Find(upper) == &record.FieldValue(i));
    }
  }
  return 0;
}
