// The folders of the account this process runs under, and how the file
// system compares names.
//
// Standard folders follow the XDG conventions under the account's home:
// the user folders of "user-dirs.dirs" (in $XDG_CONFIG_HOME, else
// ~/.config) with their usual defaults, the data home for Library and the
// cache home for Caches. A missing folder is created on request, as a
// caller that asks for a standard folder means to use it.
//
// The conventions of platform/Platform.h hold here too: nothing is thrown
// for a failing system call (false, and errno in `aError` when not null),
// text is UTF-8, and no function keeps state, so any thread may call any of
// them at any time. The environment is read, never changed.
#pragma once

#include <string>
#include <string_view>

namespace hyfs {

// ---------------------------------------------------------------------------
// Standard folders

enum class EStandardFolder {
  Documents,  // XDG_DOCUMENTS_DIR, default ~/Documents
  Library,    // $XDG_DATA_HOME, default ~/.local/share
  Caches,     // $XDG_CACHE_HOME, default ~/.cache
  Public,     // XDG_PUBLICSHARE_DIR, default ~/Public
  Pictures,   // XDG_PICTURES_DIR, default ~/Pictures
  Music,      // XDG_MUSIC_DIR, default ~/Music
  Movies,     // XDG_VIDEOS_DIR, default ~/Videos
  Downloads,  // XDG_DOWNLOAD_DIR, default ~/Downloads
};

// The account's home folder: $HOME when set and not empty, otherwise the
// home recorded for the effective user in the user database. Fails with
// ENOENT when the user database has no entry (or no home) for the user.
bool PlatformHomeFolder(std::string& aPath, int* aError = nullptr);

// The absolute path of a standard folder, without a trailing "/", created
// (with its parents, mode 0700 for Library and Caches as the XDG base
// directories ask, 0755 for the user folders) when missing. Fails when the
// home is unknown or not absolute (EINVAL), or when the folder cannot be
// made or is not a folder (ENOTDIR).
bool PlatformStandardFolder(EStandardFolder aFolder, std::string& aPath, int* aError = nullptr);

// The folder that the "user-dirs.dirs" text `aConfig` gives for `aKey`
// (e.g. "XDG_MUSIC_DIR"), with "$HOME" expanded to `aHome` and a trailing
// "/" removed; empty when the key is absent or its value is neither
// "$HOME/..." nor an absolute path in double quotes. The last assignment of
// a key wins, as when the shell reads the file. Exposed for tests.
std::string ParseUserDirsEntry(std::string_view aConfig, std::string_view aKey, std::string_view aHome);

// ---------------------------------------------------------------------------
// File-system conventions

// Whether the file system under `aFolder` tells names apart that differ only
// in the case of letters. Probes it: creates an empty file with a lower-case
// name in `aFolder`, looks for the same name in upper case, and removes the
// file again. Fails (with the reason) when the probe file cannot be made,
// and with EINVAL when `aFolder` is not an absolute path.
bool PlatformCaseSensitive(const std::string& aFolder, bool& aSensitive, int* aError = nullptr);

}  // namespace hyfs
