// Small helpers shared by tests that call remote functions or wait for a
// service: typed values in one expression, a call from a list of named
// parameters, and a bounded poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "rpc/RtcClientModule.h"
#include "rpc/RtcCodec.h"
#include "rpc/RtcValue.h"

namespace hyfs::test {

inline TRtcValue StringValue(const std::string& aText) {
  TRtcValue v;
  v.SetString(aText);
  return v;
}

inline TRtcValue TextValue(const std::string& aText) {
  TRtcValue v;
  v.SetText(aText);
  return v;
}

inline TRtcValue LargeIntValue(int64_t aValue) {
  TRtcValue v;
  v.SetLargeInt(aValue);
  return v;
}

inline TRtcValue BoolValue(bool aValue) {
  TRtcValue v;
  v.SetBoolean(aValue);
  return v;
}

inline TRtcValue DateValue(double aDate) {
  TRtcValue v;
  v.SetDateTime(aDate);
  return v;
}

using TRtcParams = std::initializer_list<std::pair<const char*, TRtcValue>>;

// Calls aName with the given parameters through aClient.
inline TRtcValue CallWith(TRtcClientModule& aClient, const std::string& aName, TRtcParams aParams = {}) {
  TRtcFunctionInfo call(aName);
  for (const auto& [name, value] : aParams) call.Field(name) = value;
  return aClient.Call(call);
}

// The fields of a listing's entry, with their kinds.
inline const TRtcValue& EntryShape() {
  static const TRtcValue shape = [] {
    TRtcValue value;
    TRtcRecord& record = value.NewRecord();
    record.Field("name").SetText("");
    record.Field("size").SetLargeInt(0);
    record.Field("attr").SetLargeInt(0);
    record.Field("mod").SetDateTime(0.0);
    record.Field("create").SetDateTime(0.0);
    record.Field("access").SetDateTime(0.0);
    record.Field("link").SetText("");
    return value;
  }();
  return shape;
}

// Fills a record of EntryShape()'s fields as an entry, varied by aIndex.
inline void FillEntry(TRtcRecord& aRecord, size_t aIndex) {
  aRecord.FieldValue(0).SetText("file-" + std::to_string(aIndex) + (aIndex % 5 == 0 ? "%3A%20" : ".dat"));
  aRecord.FieldValue(1).SetLargeInt(static_cast<int64_t>(aIndex * 4099));
  aRecord.FieldValue(2).SetLargeInt(aIndex % 7 == 0 ? -1 : 0x20);
  aRecord.FieldValue(3).SetDateTime(45000.5 + static_cast<double>(aIndex) / 86400);
  aRecord.FieldValue(4).SetDateTime(1.0);
  aRecord.FieldValue(5).SetDateTime(45001.25);
  aRecord.FieldValue(6).SetText(aIndex % 3 == 0 ? "target/" + std::to_string(aIndex) : "");
}

// Writes aRecord through aWriter, each field by its kind.
inline void PutRecord(TRtcRecordArrayWriter& aWriter, const TRtcRecord& aRecord) {
  aWriter.BeginRecord();
  for (size_t f = 0; f < aRecord.Count(); ++f) {
    const TRtcValue& value = aRecord.FieldValue(f);
    switch (value.Type()) {
      case TRtcValueType::rtc_LargeInt:
        aWriter.PutLargeInt(value.asLargeInt());
        break;
      case TRtcValueType::rtc_DateTime:
        aWriter.PutDateTime(value.asDateTime());
        break;
      default:
        aWriter.PutText(value.asString());
        break;
    }
  }
  aWriter.EndRecord();
}

// The Array of Records aArray written through a TRtcRecordArrayWriter of
// aShape's fields.
inline TRtcValue WrittenRecords(const TRtcRecord& aShape, const TRtcValue& aArray, size_t aMaxSize = SIZE_MAX) {
  TRtcRecordArrayWriter writer(aShape, aMaxSize);
  for (size_t i = 0; i < aArray.asArray().Count(); ++i) PutRecord(writer, aArray.asArray()[i].asRecord());
  TRtcValue written;
  writer.Finish(written);
  return written;
}

// Polls aCondition every 20 ms for up to aTimeout; whether it came true.
template <typename TCondition>
bool Eventually(TCondition aCondition, std::chrono::milliseconds aTimeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace hyfs::test
