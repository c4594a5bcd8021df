/*
 * Expands "%NAME%" variables in a text: first the built-in names, whose values are the program
 * version or a platform standard folder, then any other "%...%" names, looked up in the process
 * environment after an optional "HYT_ENV_" prefix is removed. Names match without regard to ASCII
 * case. A text equal to "%HYT_VARIABLES_TEST%" instead lists every test name expanded, one per
 * line. CommonDirectory maps directory kinds to the home, temporary or standard folders, without
 * trailing slashes.
 */
#include "service/storage/HYFSVariables.h"

#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "base/AsciiText.h"
#include "settings/HostInfo.h"

namespace hyfs {

namespace {

// Compared exactly and case-sensitively with the whole text. Inside a longer text it is just
// another name for the environment lookup.
constexpr char kTestListing[] = "%HYT_VARIABLES_TEST%";
// Erased at its first case-insensitive match in a name before the lookup, so "%hyt_env_HOME%"
// reads the variable "HOME".
constexpr std::string_view kEnvPrefix = "HYT_ENV_";

// The peer's names; most mean nothing here and list as themselves.
const char* const kTestNames[] = {
    "%HYT_VERSION%",
    "%HYT_DESKTOP%",
    "%HYT_PROGRAMS%",
    "%HYT_PERSONAL%",
    "%HYT_FAVORITES%",
    "%HYT_STARTUP%",
    "%HYT_RECENT%",
    "%HYT_SENDTO%",
    "%HYT_STARTMENU%",
    "%HYT_DESKTOPDIRECTORY%",
    "%HYT_NETHOOD%",
    "%HYT_FONTS%",
    "%HYT_TEMPLATES%",
    "%HYT_COMMON_STARTMENU%",
    "%HYT_COMMON_PROGRAMS%",
    "%HYT_COMMON_STARTUP%",
    "%HYT_COMMON_DESKTOPDIRECTORY%",
    "%HYT_APPDATA%",
    "%HYT_PRINTHOOD%",
    "%HYT_LOCAL_APPDATA%",
    "%HYT_ALTSTARTUP%",
    "%HYT_COMMON_ALTSTARTUP%",
    "%HYT_COMMON_FAVORITES%",
    "%HYT_INTERNET_CACHE%",
    "%HYT_COOKIES%",
    "%HYT_HISTORY%",
    "%HYT_PROFILE%",
    "%HYT_COMMON_MUSIC%",
    "%HYT_COMMON_PICTURES%",
    "%HYT_COMMON_VIDEO%",
    "%HYT_CDBURN_AREA%",
    "%HYT_WINDOWS%",
    "%HYT_PROGRAM_FILES%",
    "%HYT_PROGRAM_FILESX86%",
    "%HYT_PROGRAM_FILES_COMMON%",
    "%HYT_PROGRAM_FILES_COMMONX86%",
    "%HYT_SYSTEM%",
    "%HYT_SYSTEMX86%",
    "%HYT_COMMON_APPDATA%",
    "%HYT_MYMUSIC%",
    "%HYT_MYVIDEO%",
    "%HYT_MYPICTURES%",
};
// Keeps the listing at 42 names if the table is edited.
static_assert(std::size(kTestNames) == 42);

// The built-in variables in the order they are replaced. A null Folder
// stands for the program version.
struct TBuiltIn {
  const char* Pattern;
  // A pointer rather than a value so that null can mark the version entry.
  const EStandardFolder* Folder;
  // When set, a "/" is appended to the value unless it already ends with one.
  bool TrailingSlash;
};

// These named constants give kBuiltIns addresses to point at.
constexpr EStandardFolder kDownloads = EStandardFolder::Downloads;
constexpr EStandardFolder kPublic = EStandardFolder::Public;
constexpr EStandardFolder kMusic = EStandardFolder::Music;
constexpr EStandardFolder kMovies = EStandardFolder::Movies;
constexpr EStandardFolder kPictures = EStandardFolder::Pictures;

// Applied in this order to the text as it stands, so a value holding a later pattern is replaced
// again by that later entry.
const TBuiltIn kBuiltIns[] = {
    {"%HYT_VERSION%", nullptr, false},      {"%HYT_LOCAL_APPDATA%", &kDownloads, true},
    {"%HYT_COMMON_MUSIC%", &kPublic, true}, {"%HYT_COMMON_PICTURES%", &kPublic, true},
    {"%HYT_COMMON_VIDEO%", &kPublic, true}, {"%HYT_COMMON_APPDATA%", &kPublic, true},
    {"%HYT_MYMUSIC%", &kMusic, true},       {"%HYT_MYVIDEO%", &kMovies, true},
    {"%HYT_MYPICTURES%", &kPictures, true},
};

std::string LowerAscii(std::string aText) {
  for (char& c : aText) c = LowerCaseAscii(c);
  return aText;
}

// Position of aPattern in aText at or after aFrom, ignoring ASCII case.
// UTF-8 continuation bytes are never letters, so no match starts or ends
// inside a character.
size_t FindNoCase(std::string_view aText, std::string_view aPattern, size_t aFrom = 0) {
  // An empty pattern never matches; without this check it would match at aFrom.
  if (aPattern.empty() || aText.size() < aPattern.size()) return std::string_view::npos;
  for (size_t i = aFrom; i + aPattern.size() <= aText.size(); ++i) {
    size_t k = 0;
    while (k < aPattern.size() && LowerCaseAscii(aText[i + k]) == LowerCaseAscii(aPattern[k])) ++k;
    if (k == aPattern.size()) return i;
  }
  return std::string_view::npos;
}

std::string StripTrailingSlashes(std::string aPath) {
  while (aPath.size() > 1 && aPath.back() == '/') aPath.pop_back();
  return aPath;
}

}  // namespace

// A built-in whose value is empty stays in the text and is then collected and looked up in the
// environment like any other name, e.g. "%HYT_MYMUSIC%" when no Music folder is known.
std::string ExpandVariables(const std::string& aText) {
  if (aText == kTestListing) return ListTestVariables();
  std::string text = aText;
  for (const TBuiltIn& builtIn : kBuiltIns) {
    const std::string value = builtIn.Folder == nullptr ? GetVersionVariable() : StandardFolder(*builtIn.Folder);
    ReplaceVariable(text, builtIn.Pattern, value, builtIn.TrailingSlash);
  }
  if (const auto names = CollectVariableNames(text)) ExpandEnvironmentVariables(text, *names);
  return text;
}

std::string ListTestVariables() {
  std::string text;
  // Names that are neither built-in nor set in the environment come back unchanged.
  for (const char* name : kTestNames) AppendExpanded(text, name);
  return text;
}

void AppendExpanded(std::string& aText, const std::string& aName) {
  aText += ExpandVariables(aName);
  aText += "\n\r";
}

bool ContainsPattern(const std::string& aText, const std::string& aPattern, bool aCaseSensitive) {
  if (aText.empty() || aPattern.empty()) return false;
  if (aCaseSensitive) return aText.find(aPattern) != std::string::npos;
  return FindNoCase(aText, aPattern) != std::string_view::npos;
}

void ReplaceVariable(std::string& aText, const std::string& aPattern, const std::string& aValue, bool aTrailingSlash) {
  // An empty value leaves the pattern in place; this early return also keeps value.back() from
  // reading an empty string.
  if (aValue.empty() || !ContainsPattern(aText, aPattern, false)) return;
  std::string value = aValue;
  if (aTrailingSlash && value.back() != '/') value += '/';
  std::string result;
  size_t from = 0;
  // Each search resumes in the original text after the last match, so a value containing the
  // pattern is not scanned again: "a%X%b%x%" with the value "/v/" gives "a/v/b/v/".
  for (size_t at = FindNoCase(aText, aPattern); at != std::string_view::npos; at = FindNoCase(aText, aPattern, from)) {
    result.append(aText, from, at - from);
    result += value;
    from = at + aPattern.size();
  }
  result.append(aText, from, std::string::npos);
  aText = std::move(result);
}

std::string GetVersionVariable() { return GetProgramVersion(); }

std::optional<std::vector<std::string>> CollectVariableNames(const std::string& aText) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // names in lower case
  size_t from = 0;
  // A name runs from a '%' to the next one, and the scan restarts after the closing sign:
  // "%A%B%C%" yields A and C but not B.
  for (;;) {
    const size_t open = aText.find('%', from);
    if (open == std::string::npos) break;
    const size_t close = aText.find('%', open + 1);
    if (close == std::string::npos) break;
    if (close == open + 1) {
      from = close;  // "%%": the second sign may open the next name
      continue;
    }
    std::string name = aText.substr(open + 1, close - open - 1);
    // A set keeps a text of many names linear, where comparing each new
    // name with every earlier one would not be.
    if (seen.insert(LowerAscii(name)).second) names.push_back(std::move(name));
    from = close + 1;
  }
  // An empty result becomes nullopt so that the caller skips the environment pass.
  if (names.empty()) return std::nullopt;
  return names;
}

void ExpandEnvironmentVariables(std::string& aText, const std::vector<std::string>& aNames) {
  for (const std::string& name : aNames) {
    std::string variable = name;
    const size_t prefix = FindNoCase(variable, kEnvPrefix);
    if (prefix != std::string_view::npos) variable.erase(prefix, kEnvPrefix.size());
    // getenv would stop at a zero byte and match "A=B" against the variable
    // "A" whose value starts with "B=", so such names look up nothing.
    if (variable.find_first_of(std::string_view("=\0", 2)) != std::string::npos) continue;
    // Unlike the matching in the text, getenv compares names case-sensitively.
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || *value == '\0') continue;
    // Every spelling of the name is replaced, and a trailing "/" is added to the value.
    ReplaceVariable(aText, "%" + name + "%", value, true);
  }
}

std::string StandardFolder(EStandardFolder aFolder) {
  std::string path;
  if (!PlatformStandardFolder(aFolder, path)) return {};
  return path;
}

std::string HomeFolder() {
  std::string path;
  if (!PlatformHomeFolder(path)) return {};
  return path;
}

std::string TempFolder() {
  // Returns the first non-empty variable in this order, otherwise "/tmp". Trailing slashes are
  // left as found here; only CommonDirectory strips them.
  for (const char* name : {"TMP", "TMPDIR", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

std::optional<std::string> CommonDirectory(ECommonDirectories aDir) {
  std::string folder;
  switch (aDir) {
    case ECD_Home:
      folder = HomeFolder();
      break;
    case ECD_Temp:
      folder = TempFolder();
      break;
    case ECD_Documents:
      folder = StandardFolder(EStandardFolder::Documents);
      break;
    case ECD_Library:
      folder = StandardFolder(EStandardFolder::Library);
      break;
    case ECD_CachePath:
      folder = StandardFolder(EStandardFolder::Caches);
      break;
    case ECD_PicturesPath:
    case ECD_CameraPath:
      folder = StandardFolder(EStandardFolder::Pictures);
      break;
    case ECD_MusicPath:
    case ECD_AlarmsPath:
    case ECD_RingtonesPath:
      folder = StandardFolder(EStandardFolder::Music);
      break;
    case ECD_MoviesPath:
      folder = StandardFolder(EStandardFolder::Movies);
      break;
    case ECD_DownloadsPath:
      folder = StandardFolder(EStandardFolder::Downloads);
      break;
    case ECD_SharedDocuments:
    case ECD_PublicPath:
    case ECD_SharedPicturesPath:
    case ECD_SharedCameraPath:
    case ECD_SharedMusicPath:
    case ECD_SharedMoviesPath:
    case ECD_SharedAlarmsPath:
    case ECD_SharedDownloadsPath:
    case ECD_SharedRingtonesPath:
      folder = StandardFolder(EStandardFolder::Public);
      break;
    // Only unlisted kinds give nullopt. A listed kind whose folder cannot be found gives an empty
    // string.
    default:
      return std::nullopt;
  }
  // A lone "/" stays as it is; "/tmp//" becomes "/tmp".
  return StripTrailingSlashes(std::move(folder));
}

}  // namespace hyfs
