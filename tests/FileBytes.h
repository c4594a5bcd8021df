// Whole files as bytes, for tests that check what an operation left on disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace hyfs::test {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with aBytes, making its folders first.
inline void WriteFile(const std::string& aPath, const std::string& aBytes) {
  const std::filesystem::path parent = std::filesystem::path(aPath).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aBytes;
}

// aSize bytes whose run does not repeat within a few hundred KiB: a piece
// out of place or repeated shows.
inline std::string Pattern(size_t aSize) {
  std::string bytes(aSize, '\0');
  for (size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<char>(i * 13 + (i >> 9));
  return bytes;
}

}  // namespace hyfs::test
