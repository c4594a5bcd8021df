// Feeds arbitrary bytes to the INI reader as the content of a file, and
// checks that what it holds survives a save.
//
// The input is "file bytes" optionally followed by "\0" and write commands:
// lines "section\tkey\tvalue" written with WriteString after reading. Reading
// must fail only with EConvertError; a write only with
// EArgumentException or EConvertError. After UpdateFile the file is read
// again and must answer every probe (sections and keys named in the input,
// in the written case and another) as the saved object does, but for the
// blanks at the edges of written values, which reading trims.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "settings/IniFile.h"

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

// A folder of this process for the file and the temporary file of a save.
const std::string& Folder() {
  static const std::string folder = [] {
    // A save syncs the file; in memory that costs nothing.
    const char* base = ::getenv("TMPDIR");
    std::string folder = base != nullptr && *base != '\0'  ? base
                         : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                           : "/tmp";
    std::string templ = folder + "/hyfs-ini-fuzz.XXXXXX";
    Check(::mkdtemp(templ.data()) != nullptr);
    return templ;
  }();
  return folder;
}

void WriteFile(const std::string& aPath, std::string_view aBytes) {
  FILE* file = std::fopen(aPath.c_str(), "wb");
  Check(file != nullptr);
  Check(std::fwrite(aBytes.data(), 1, aBytes.size(), file) == aBytes.size());
  Check(std::fclose(file) == 0);
}

std::vector<std::string_view> Split(std::string_view aText, char aSeparator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = aText.find(aSeparator);
    parts.push_back(aText.substr(0, at));
    if (at == std::string_view::npos) return parts;
    aText.remove_prefix(at + 1);
  }
}

std::string FlipCase(std::string_view aText) {
  std::string out(aText);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

struct TProbe {
  std::string Section;
  std::string Key;
};

// Names to ask for: the texts of the input's lines around "[", "]" and "=",
// as they stand and trimmed, in both cases. Only a source of likely names:
// the check compares two readers, not these guesses.
void AddProbes(std::string_view aText, std::vector<TProbe>& aProbes) {
  std::string section;
  for (std::string_view line : Split(aText, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ') line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = std::string(line.substr(1, line.size() - 2));
      aProbes.push_back({section, ""});
      continue;
    }
    const std::string key(line.substr(0, line.find('=')));
    aProbes.push_back({section, key});
    aProbes.push_back({FlipCase(section), FlipCase(key)});
    if (aProbes.size() > 200) return;
  }
}

std::string_view TrimBlanks(std::string_view aText) {
  while (!aText.empty() && aText.front() == ' ') aText.remove_prefix(1);
  while (!aText.empty() && aText.back() == ' ') aText.remove_suffix(1);
  return aText;
}

void Compare(const hyfs::TIniFile& aSaved, const hyfs::TIniFile& aReread, const std::vector<TProbe>& aProbes) {
  Check(aSaved.Encoding() == aReread.Encoding());
  for (const TProbe& probe : aProbes) {
    Check(aSaved.SectionExists(probe.Section) == aReread.SectionExists(probe.Section));
    const bool exists = aSaved.ValueExists(probe.Section, probe.Key);
    Check(exists == aReread.ValueExists(probe.Section, probe.Key));
    // A value written with blanks at its edges reads back without them.
    const std::string saved = aSaved.ReadString(probe.Section, probe.Key, "\x01");
    const std::string expected(exists ? TrimBlanks(saved) : saved);
    Check(expected == aReread.ReadString(probe.Section, probe.Key, "\x01"));
    if (expected == saved)
      Check(aSaved.ReadInteger(probe.Section, probe.Key, -7) == aReread.ReadInteger(probe.Section, probe.Key, -7));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  const size_t split = input.find('\0');
  const std::string_view content = input.substr(0, split);
  const std::string_view commands = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const std::string path = Folder() + "/HYFS.ini";
  ::unlink(path.c_str());
  WriteFile(path, content);

  std::vector<TProbe> probes;
  AddProbes(content, probes);

  std::unique_ptr<hyfs::TIniFile> ini;
  try {
    ini = std::make_unique<hyfs::TIniFile>(path);
  } catch (const hyfs::EConvertError&) {
    return 0;  // not valid in its encoding
  }
  for (const TProbe& probe : probes) {
    (void)ini->ReadString(probe.Section, probe.Key, "");
    (void)ini->ReadInteger(probe.Section, probe.Key, 0);
  }

  if (!commands.empty()) {
    for (std::string_view line : Split(commands, '\0')) {
      const std::vector<std::string_view> fields = Split(line, '\t');
      if (fields.size() < 3) continue;
      try {
        ini->WriteString(fields[0], fields[1], fields[2]);
        // What was written reads back at once, under any letter case.
        Check(ini->ReadString(FlipCase(fields[0]), FlipCase(fields[1]), "\x01") == fields[2]);
      } catch (const hyfs::EArgumentException&) {
      } catch (const hyfs::EConvertError&) {
      }
      probes.push_back({std::string(fields[0]), std::string(fields[1])});
    }
  }
  // A save into a folder of our own must work, and what it wrote must read
  // back as the saved object answers.
  ini->UpdateFile();
  Check(!ini->Modified());
  const hyfs::TIniFile reread(path);
  Compare(*ini, reread, probes);
  return 0;
}
