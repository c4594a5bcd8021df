// The settings store: the only code that reads or writes "HYFS.ini", the
// configuration file that the file service and the control app share.
//
// The file lives in GetSettingsFolder(), section "HYFS". Nothing is cached:
// every operation opens the file, reads or writes it, and lets it go. A
// missing folder is created (with its parents) on the way; a missing file
// reads as defaults.
//
// The file holds the password hash and the service's keys, so only the
// service's administrators may read or write it: settings/SettingsAccess.h
// gives the folder's and the file's owners and modes, which every operation
// here makes or tightens whatever the umask. The file is replaced by renaming
// a complete new file over it, so a reader in either program sees the old
// file or the new one, never part of one. A symbolic link or a non-regular
// file at the file's name is never followed or read, nor a link or another
// user's folder on the folder's path: reading and writing then fail with
// their fixed messages.
//
// Thread safety: any thread may call every function. Within one process each
// file operation holds SettingsLock() from opening the file until it is
// written back, so WriteSettings and WriteRansomSettings never lose each
// other's keys. Nothing orders the two programs' writes: the last one wins.
//
// Failures of the file operations raise hyfs::Exception (the base class
// itself) with a fixed message; the underlying reason is dropped because the
// message is what users and peers are shown.
#pragma once

#include <cstdint>
#include <string>

#include "settings/FixedCS.h"

namespace hyfs {

// The settings as the programs use them. Only the first four fields are
// stored; the others are carried for callers and are empty/false/0 after
// ReadSettings.
struct THYFSConfigRecord {
  std::string HYMS_Address;   // key "HYMS_Hostname"
  int32_t HYMS_Port = 0;      // key "HYMS_Port"
  std::string LocalPassword;  // key "LocalHash": always HashPassword's result
  int32_t HYFS_Port = 0;      // key "HYFS_Port"
  int64_t MaxHashCacheSize = 0;
  // Asks WriteSettings to write "LocalHash" even when LocalPassword is
  // empty, which removes the password.
  bool ResetPasswordToBlank = false;
  std::string DeviceID;
  bool KeepScreenOn = false;
  bool StopOnExit = false;
  std::string ExternalSDCardUri;
  std::string NetworkName1;
  std::string NetworkName2;

  friend bool operator==(const THYFSConfigRecord&, const THYFSConfigRecord&) = default;
};

// "/Users/Shared", or the value of HYFS_SHARED_FOLDER when that is set and
// not empty (tests point it at a folder of their own).
std::string GetSharedFolder();

// GetSharedFolder(), "Kestrova" and "HYFS", each followed by "/" unless it
// already ends in one. Creates nothing.
std::string GetSettingsFolder();

// Reads the stored settings: "HYMS_Hostname" (default ""), "HYMS_Port"
// (8100), "LocalHash" (""), "HYFS_Port" (8080). Ports are used as read, with
// no range check. Throws Exception("Failed to read Halcyra Vinto settings!").
THYFSConfigRecord ReadSettings();

// Writes "HYMS_Hostname" always, each port only when greater than 0, and
// "LocalHash" when LocalPassword is not empty or ResetPasswordToBlank is set.
// Other keys and sections of the file are kept. Answers true; throws
// Exception("Failed to write Halcyra Vinto settings!").
bool WriteSettings(const THYFSConfigRecord& aConfig);

// Reads the ransomware-detection marker: "MarkerFile" and "MarkerFileHash",
// empty when missing. Throws
// Exception("Failed to read Halcyra Vinto ransomware detection settings!").
void ReadRansomSettings(std::string& aMarkerFile, std::string& aMarkerFileHash);

// Writes both marker keys, also when empty. Answers true; throws
// Exception("Failed to write Halcyra Vinto ransomware detection settings!").
bool WriteRansomSettings(const std::string& aMarkerFile, const std::string& aMarkerFileHash);

// The stored form of a password: the MD5 digest, as 32 upper-case hex
// digits, of one byte per UTF-16 code unit of aPassword (the unit itself
// below 0x80, "?" otherwise). Empty for an empty password. Bytes of
// aPassword that are not UTF-8 count as one "?" each. Never fails.
std::string HashPassword(const std::string& aPassword);

// The process-wide lock of this store, created on first use. Callers that
// need several operations to be seen as one may hold it around them; it is
// recursive.
TFixedCriticalSection& SettingsLock();

}  // namespace hyfs
