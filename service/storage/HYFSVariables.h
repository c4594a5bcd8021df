// Path variables and standard folders: how a peer names places on this
// computer without knowing its layout.
//
// ExpandVariables replaces the built-in path variables ("%HYT_VERSION%",
// "%HYT_MYMUSIC%", ...) and then every "%NAME%" that names a set environment
// variable ("%HYT_ENV_NAME%" is the same as "%NAME%"); names with no value
// stay in the text as written. The text "%HYT_VARIABLES_TEST%" answers a
// listing of 42 names instead. CommonDirectory gives the folder of an
// ECommonDirectories value.
//
// Folders and environment values are read anew for every call; nothing is
// kept. The environment is only read, so every function may run on any
// thread at once as long as nothing in the process changes the environment.
// Variable names and patterns compare without regard to ASCII case.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/PlatformFolders.h"
#include "protocol/HYFSCommon.h"

namespace hyfs {

// The expanded text, or ListTestVariables() when aText is exactly
// "%HYT_VARIABLES_TEST%".
std::string ExpandVariables(const std::string& aText);

// Each of the 42 listed names expanded on its own, each followed by a line
// feed and a carriage return ("\n\r").
std::string ListTestVariables();

// aText += ExpandVariables(aName) + "\n\r".
void AppendExpanded(std::string& aText, const std::string& aName);

// Both texts are non-empty and aPattern occurs in aText (ignoring ASCII case
// unless aCaseSensitive).
bool ContainsPattern(const std::string& aText, const std::string& aPattern, bool aCaseSensitive);

// Replaces every occurrence of aPattern in aText, ignoring ASCII case, by
// aValue, with a "/" appended when aTrailingSlash is set and aValue does not
// end in one. An empty aValue changes nothing. Replaced text is not searched
// again.
void ReplaceVariable(std::string& aText, const std::string& aPattern, const std::string& aValue, bool aTrailingSlash);

// GetProgramVersion().
std::string GetVersionVariable();

// The names enclosed in "%" pairs, scanning from the start: "%%" encloses
// nothing and its second sign may open the next name; a name may hold any
// character but "%". Each name once (ignoring ASCII case), as first written,
// in order of first appearance; nullopt when there is none.
std::optional<std::vector<std::string>> CollectVariableNames(const std::string& aText);

// For each name: its first "HYT_ENV_" (any case, anywhere) removed gives the
// environment variable; when that has a non-empty value, every "%name%" in
// aText becomes the value with a trailing "/". A name that cannot be an
// environment variable name (holding "=" or a zero byte) has no value.
void ExpandEnvironmentVariables(std::string& aText, const std::vector<std::string>& aNames);

// A standard folder of the service account through the platform layer, or
// the empty text when the platform gives none.
std::string StandardFolder(EStandardFolder aFolder);

// $HOME, or the user database's home when that is empty or unset; empty
// when neither is known.
std::string HomeFolder();

// The first set and non-empty one of $TMP, $TMPDIR and $TEMP; "/tmp" when
// there is none.
std::string TempFolder();

// The folder of aDir without a trailing "/" (the root stays "/"), the empty
// text when the platform gives none; nullopt for an ordinal above
// ECD_SharedRingtonesPath.
std::optional<std::string> CommonDirectory(ECommonDirectories aDir);

}  // namespace hyfs
