// Base64 text of bytes (standard alphabet, "=" padding, no line breaks), as
// the file transfers carry file names and messages.
//
// Plain functions without state; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace hyfs {

std::string Base64Encode(std::string_view aBytes);
// Throws EConvertError for text that is not padded standard Base64 (a
// length that is not a multiple of 4, a character outside the alphabet,
// padding anywhere but at the end). The empty text decodes to no bytes.
std::string Base64Decode(std::string_view aText);

}  // namespace hyfs
