#include "base/Base64.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Exceptions.h"

namespace hyfs {
namespace {

// The test vectors of RFC 4648, section 10, and bytes outside ASCII.
TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  static const struct {
    std::string bytes;
    const char* text;
  } kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
      {std::string("\xfb\xef\xbe", 3), "++++"},
      {std::string("\xff\xff\xff", 3), "////"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    const std::string text = Base64Encode(bytes);
    ASSERT_EQ(text.size(), Base64EncodedSize(bytes.size()));
    ASSERT_EQ(Base64Decode(text), bytes) << i;
    bytes.push_back(static_cast<char>(i * 7 + 3));
  }
}

TEST(Base64Test, RefusesMalformedText) {
  static const char* const kCases[] = {
      "Zg",         // not a multiple of 4
      "Zg=",        //
      "Zm9vY",      //
      "Zm9v!mFy",   // outside the alphabet
      "Zm9vYmF-",   // the URL-safe alphabet
      "Zm9v YmE",   // a space
      "Zm9vYmF\n",  // a line break
      "Zg==Zm9v",   // padding before the end
      "Z===",       // three padding characters
      "=Zm9",       //
      "Zm=v",       //
      "Zm9vYm\xc3\xa4",
  };
  for (const char* text : kCases) {
    EXPECT_THROW(Base64Decode(text), EConvertError) << text;
  }
  EXPECT_THROW(Base64Decode(std::string("Zm9\0", 4)), EConvertError);
}

}  // namespace
}  // namespace hyfs
