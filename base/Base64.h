// Base64 text of bytes (standard alphabet, "=" padding, no line breaks), as
// the file transfers carry file names and messages and the remote calls their
// "seal" headers.
//
// Plain functions without state; any thread may call them. Both directions
// go through a table, a block of four characters at a time; the *To forms
// write into the caller's buffer and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hyfs {

// The length of the text of aSize bytes, and the most bytes a text of
// aLength characters decodes to.
constexpr size_t Base64EncodedSize(size_t aSize) { return (aSize + 2) / 3 * 4; }
constexpr size_t Base64DecodedMaxSize(size_t aLength) { return aLength / 4 * 3; }

std::string Base64Encode(std::string_view aBytes);
// Writes the Base64EncodedSize(aSize) characters of aBytes' text to aText.
void Base64EncodeTo(const uint8_t* aBytes, size_t aSize, char* aText);

// Throws EConvertError for text that is not padded standard Base64 (a
// length that is not a multiple of 4, a character outside the alphabet,
// padding anywhere but at the end). The empty text decodes to no bytes.
std::string Base64Decode(std::string_view aText);
// The same into aBytes, which has room for Base64DecodedMaxSize(aText.size())
// bytes; returns how many it wrote. Throws as Base64Decode; aBytes' contents
// are then unspecified.
size_t Base64DecodeTo(std::string_view aText, uint8_t* aBytes);

}  // namespace hyfs
