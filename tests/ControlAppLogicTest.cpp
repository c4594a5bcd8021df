// The control app's decisions without windows: centring, the lock-file probe,
// the settings form's checks, the password gate and the switch buttons.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "controlapp/FormLogic.h"
#include "controlapp/ServiceProbe.h"
#include "settings/ServiceSettings.h"
#include "tests/ControlAppTestSupport.h"

namespace hyfs {
namespace {

using test::TLockHolder;
using test::TSharedFolder;

// Each private slot is a Qt Test case, run one after another in the order it is declared. Cases
// that touch the lock file make their own TSharedFolder. That object points HYFS_SHARED_FOLDER at
// a fresh temporary folder, so each probe starts without a settings folder or a lock file left by
// an earlier case.
class ControlAppLogicTest : public QObject {
  Q_OBJECT

 private slots:
  // Half-way values go to the even neighbour in both signs. 2.5 and -0.5 move toward zero to 2 and
  // 0, while 3.5 and -1.5 move away from it to 4 and -2. Values that are not half-way round to the
  // nearest integer as usual, so 2.6 gives 3 and -2.6 gives -3.
  void RoundsHalvesToEven() {
    static const struct {
      double Value;
      long Expected;
    } kCases[] = {
        {2.5, 2}, {3.5, 4}, {-1.5, -2}, {0.5, 0}, {-0.5, 0}, {1.5, 2},
        {2.4, 2}, {2.6, 3}, {-2.6, -3}, {0.0, 0}, {7.0, 7},
    };
    // The same value and expectation table drives every comparison, so adding a case means adding
    // one row.
    for (const auto& c : kCases) QCOMPARE(RoundHalfToEven(c.Value), c.Expected);
  }

  // Left and Top are the reference's corner plus half of the size difference, rounded half to
  // even. In the first row 100 + (300 - 295) / 2 = 102.5 gives 102. In the fourth row the width
  // gives (293 - 389) / 2 = -48 exactly, and the height gives (204 - 267) / 2 = -31.5, which
  // rounds to -32.
  void CentresOnTheReferenceWithHalvesToEven() {
    static const struct {
      TFormRect Reference;
      int FormWidth, FormHeight;
      int Left, Top;
    } kCases[] = {
        {{100, 50, 300, 300}, 295, 295, 102, 52},  // 2.5 -> 2
        {{100, 50, 300, 300}, 293, 293, 104, 54},  // 3.5 -> 4
        {{100, 50, 300, 300}, 303, 303, 98, 48},   // -1.5 -> -2
        {{0, 0, 293, 204}, 389, 267, -48, -32},    // -48 and -31.5 -> -32
        {{10, 20, 100, 100}, 100, 100, 10, 20},
    };
    for (const auto& c : kCases) {
      // CentredOn only moves the form, so width and height must come back as given.
      const TFormRect place = CentredOn(c.Reference, c.FormWidth, c.FormHeight);
      QCOMPARE(place.Left, c.Left);
      QCOMPARE(place.Top, c.Top);
      QCOMPARE(place.Width, c.FormWidth);
      QCOMPARE(place.Height, c.FormHeight);
    }
  }

  // The probe needs the settings folder to exist, but may make the lock file in it. The file is
  // made empty, so the probe writes no content into it.
  void ProbeCreatesAnEmptyLockFileAndFindsNoService() {
    TSharedFolder shared;
    // Without this folder the file cannot be made, and the probe then reports running (see
    // ProbeReadsAFileItCannotMakeAsRunning).
    std::filesystem::create_directories(shared.SettingsFolder());
    QVERIFY(!IsServerRunning());
    QVERIFY(std::filesystem::exists(shared.LockFile()));
    QCOMPARE(std::filesystem::file_size(shared.LockFile()), std::uintmax_t{0});
    // Probing again works: the probe let its lock go.
    QVERIFY(!IsServerRunning());
  }

  // The service's administrators (root and the group's members) can all
  // open a lock file the probe made; nobody else can.
  void ProbeMakesANewLockFileWritableForTheService() {
    // Expected results: a new lock file gets mode 0660 and the group named by HYFS_ADMIN_GROUP,
    // here "users", which must exist on the test machine.
    TSharedFolder shared;
    const test::TScopedEnv group("HYFS_ADMIN_GROUP", "users");
    std::filesystem::create_directories(shared.SettingsFolder());
    // Umask 022 masks the group write bit. A 0660 result therefore cannot come from the creation
    // mode alone, so the probe must set the mode on the file itself.
    const mode_t saved = ::umask(022);
    const bool running = IsServerRunning();
    ::umask(saved);
    QVERIFY(!running);
    struct stat status;
    QCOMPARE(::stat(shared.LockFile().c_str(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t{0660});
    QCOMPARE(status.st_gid, ::getgrnam("users")->gr_gid);
  }

  // TLockHolder holds the fcntl write lock from a separate child process. A lock held by the test
  // process itself would not conflict with the probe's own lock attempt.
  void ProbeFindsTheLockHeldByAnotherProcess() {
    TSharedFolder shared;
    std::filesystem::create_directories(shared.SettingsFolder());
    TLockHolder holder(shared.LockFile());
    QVERIFY(IsServerRunning());
    QVERIFY(IsServerRunning());  // a failed probe leaves the holder's lock alone
    holder.Release();
    // After Release the child has exited, which drops its lock, so the probe can take the lock
    // again and reports no service.
    QVERIFY(!IsServerRunning());
  }

  // This overload takes the lock path directly. Neither the settings folder nor "missing" exists,
  // so open with create fails. A probe that can neither open nor make the file reports running.
  void ProbeReadsAFileItCannotMakeAsRunning() {
    TSharedFolder shared;
    // No folder at all: the file cannot be made.
    QVERIFY(IsServerRunning(shared.SettingsFolder() + "missing/HYFS.lockfile"));
  }

  // Any local user may plant something at the lock file's name. The probe
  // never follows a link or changes what is there; as the service refuses to
  // start with such a file, it reads as no service running.
  void ProbeNeitherFollowsNorChangesANonRegularLockFile() {
    // Kind selects what is planted at the lock file's name before the probe runs. The victim file
    // stands for data of another account, which a probe that follows links would open, truncate or
    // re-own.
    static const struct {
      const char* What;
      int Kind;  // 0 link to another user's file, 1 dangling link, 2 folder, 3 named pipe
    } kCases[] = {{"link", 0}, {"dangling link", 1}, {"folder", 2}, {"named pipe", 3}};
    for (const auto& c : kCases) {
      TSharedFolder shared;
      std::filesystem::create_directories(shared.SettingsFolder());
      // victim and nowhere sit one level above the settings folder, still inside the temporary
      // folder, so the test leaves nothing behind.
      const std::string victim = shared.SettingsFolder() + "../victim";
      const std::string nowhere = shared.SettingsFolder() + "../nowhere";
      { std::ofstream(victim) << "root:secret\n"; }
      QCOMPARE(::chmod(victim.c_str(), 0600), 0);
      // Only root can give the file away. Handing it to another uid lets a chown by the probe show
      // up in st_uid.
      if (::geteuid() == 0) QCOMPARE(::chown(victim.c_str(), 12345, 12345), 0);
      struct stat before;
      QCOMPARE(::stat(victim.c_str(), &before), 0);
      // Cases 0 and 1 plant a link to the victim or to a missing path, case 2 a folder, and case 3
      // a named pipe.
      switch (c.Kind) {
        case 0:
          std::filesystem::create_symlink(victim, shared.LockFile());
          break;
        case 1:
          std::filesystem::create_symlink(nowhere, shared.LockFile());
          break;
        case 2:
          std::filesystem::create_directory(shared.LockFile());
          break;
        default:
          QCOMPARE(::mkfifo(shared.LockFile().c_str(), 0600), 0);
          break;
      }
      // All four kinds must read as not running.
      QVERIFY2(!IsServerRunning(), c.What);

      struct stat after;
      // Mode, owner, size and the first line of the victim are compared with the values before the
      // probe. A chmod, chown or truncation through a followed link would change one of them.
      QCOMPARE(::stat(victim.c_str(), &after), 0);
      QCOMPARE(after.st_mode, before.st_mode);
      QCOMPARE(after.st_uid, before.st_uid);
      QCOMPARE(after.st_size, before.st_size);
      std::ifstream in(victim);
      std::string content;
      std::getline(in, content);
      QCOMPARE(content, std::string("root:secret"));
      // symlink_status does not follow links. It confirms the dangling link's target was not
      // created by opening the lock path with O_CREAT.
      QVERIFY2(!std::filesystem::exists(std::filesystem::symlink_status(nowhere)), c.What);
      struct stat planted;
      // lstat looks at the lock path itself. For the two link cases it must still be a link, not
      // something the probe put in its place. For the folder and the pipe, only lstat's success is
      // required.
      QCOMPARE(::lstat(shared.LockFile().c_str(), &planted), 0);
      QVERIFY2(c.Kind > 1 || S_ISLNK(planted.st_mode), c.What);
    }
  }

  // A regular file that is there already keeps its content, and a mode no
  // looser than a settings file's, whoever owns it.
  void ProbeLeavesAnExistingLockFileAsItIs() {
    // The probe finds a regular file it did not make. Its nine bytes, mode 0600 and owner must all
    // survive, so the probe neither truncates nor chmods an existing file.
    TSharedFolder shared;
    std::filesystem::create_directories(shared.SettingsFolder());
    { std::ofstream(shared.LockFile()) << "someone's"; }
    QCOMPARE(::chmod(shared.LockFile().c_str(), 0600), 0);
    // As root the file goes to a foreign uid, so the probe meets a file owned by another account.
    if (::geteuid() == 0) QCOMPARE(::chown(shared.LockFile().c_str(), 12345, 12345), 0);
    struct stat before;
    QCOMPARE(::stat(shared.LockFile().c_str(), &before), 0);
    QVERIFY(!IsServerRunning());
    struct stat after;
    QCOMPARE(::stat(shared.LockFile().c_str(), &after), 0);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_uid, before.st_uid);
    // Nine is the length of "someone's", so the probe did not truncate the file.
    QCOMPARE(std::filesystem::file_size(shared.LockFile()), std::uintmax_t{9});
  }

  // The 0444 file cannot be opened for writing by a normal user. The expected answer is running,
  // because a lock file the user cannot open may be held by the service under another account.
  void ProbeReadsAFileOfAnotherAccountAsRunning() {
    if (::geteuid() == 0) QSKIP("root opens a 0444 file for writing; the folder case covers this");
    TSharedFolder shared;
    std::filesystem::create_directories(shared.SettingsFolder());
    { std::ofstream(shared.LockFile()).put('x'); }
    QCOMPARE(::chmod(shared.LockFile().c_str(), 0444), 0);
    QVERIFY(IsServerRunning());
    // Size 1 shows the unopenable file is left untouched.
    QCOMPARE(std::filesystem::file_size(shared.LockFile()), std::uintmax_t{1});
  }

  // ReadMainStatus reads the settings before it probes. With no ini there is no stored hash, so
  // the password warning is shown. Once a hashed password is written, the warning goes and
  // SettingsError stays empty.
  void MainStatusReadsSettingsBeforeProbing() {
    TSharedFolder shared;
    TMainStatus status = ReadMainStatus();  // creates the folder on the way
    QVERIFY(std::filesystem::is_directory(shared.SettingsFolder()));
    QVERIFY(status.PassWarningVisible);
    QVERIFY(!status.ServerRunning);
    THYFSConfigRecord config;
    config.LocalPassword = HashPassword("pw");
    WriteSettings(config);
    status = ReadMainStatus();
    QVERIFY(!status.PassWarningVisible);
    QCOMPARE(status.SettingsError, std::string());
  }

  // The settings folder is open to its group only (root:hyfs, 2770, the
  // file 0660). A user outside the group cannot read the settings, nor open
  // the lock file: the service reads as running, and the failure to read is
  // told, not thrown, so the window can show both.
  void MainStatusOfAUserOutsideTheSettingsGroup() {
    // Only root can hand the settings folder to root:root and then drop to an account outside its
    // group.
    if (::geteuid() != 0) QSKIP("needs root to make a folder another account cannot enter");
    TSharedFolder shared;
    // SettingsFolder ends in a slash. For ".../Kestrova/HYFS/" the first parent_path gives
    // ".../Kestrova/HYFS" and the second gives ".../Kestrova".
    const std::filesystem::path kestrova = std::filesystem::path(shared.SettingsFolder()).parent_path().parent_path();
    std::filesystem::create_directories(shared.SettingsFolder());
    { std::ofstream(shared.IniFile()) << "[HYFS]\nLocalHash=ABC\n"; }
    { std::ofstream(shared.LockFile()); }
    // The folders above the settings folder may be passed (a new temporary
    // folder is its owner's only); the settings folder may not.
    QCOMPARE(::chmod(kestrova.parent_path().c_str(), 0755), 0);
    // The temporary folder and Kestrova must be passable by the unprivileged child, or the test
    // would only prove that their 0700 modes block it.
    QCOMPARE(::chmod(kestrova.c_str(), 0755), 0);
    QCOMPARE(::chown(shared.SettingsFolder().c_str(), 0, 0), 0);
    // 02770 gives rwx to owner and group and nothing to others. The setgid bit keeps new entries
    // in the folder's group.
    QCOMPARE(::chmod(shared.SettingsFolder().c_str(), 02770), 0);
    QCOMPARE(::chmod(shared.IniFile().c_str(), 0660), 0);
    QCOMPARE(::chmod(shared.LockFile().c_str(), 0660), 0);

    // The forked child cannot report through QCOMPARE into the parent's test log, so it writes
    // three result letters to this pipe.
    int answer[2];
    QCOMPARE(::pipe(answer), 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      ::close(answer[0]);
      // The letters stay 'x' if dropping privileges fails. The parent's comparison with "RwE" then
      // fails instead of checking root's view.
      char result[3] = {'x', 'x', 'x'};
      // setgroups and setgid must come before setuid, because once the uid is no longer root the
      // process may not change its groups.
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
        const TMainStatus status = ReadMainStatus();
        // Uppercase marks each expected outcome: running, warning shown, and the read error told.
        result[0] = status.ServerRunning ? 'R' : 'r';
        result[1] = status.PassWarningVisible ? 'W' : 'w';
        result[2] = status.SettingsError == "Failed to read Halcyra Vinto settings!" ? 'E' : 'e';
      }
      (void)!::write(answer[1], result, sizeof result);
      ::_exit(0);
    }
    ::close(answer[1]);
    // The fourth byte stays zero, so QByteArray(result) stops after the three letters.
    char result[4] = {};
    // A single read of three bytes. A child that died before writing gives fewer, which the check
    // on got reports.
    const ssize_t got = ::read(answer[0], result, 3);
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    QCOMPARE(got, ssize_t{3});
    // Running, no warning (nothing is known of a password), the reason told.
    QCOMPARE(QByteArray(result), QByteArray("RwE"));
  }

  // The cases expect PortTextToInt to accept only plain decimal digits, leading zeros included
  // ("08080" is 8080). Empty text, a sign, a space or a letter gives -1, as does any value above
  // the int range, such as 2147483648. 65536 comes back unchanged, so the port range is checked by
  // CheckSettingsForm, not here.
  void PortTextsReadAsNumbers() {
    static const struct {
      const char* Text;
      int Expected;
    } kCases[] = {
        {"8080", 8080},
        {"08080", 8080},
        {"0", 0},
        {"", -1},
        {"65536", 65536},
        {"12a", -1},
        {"-5", -1},
        {" 1", -1},
        {"99999999999", -1},
        {"2147483647", 2147483647},
        {"2147483648", -1},
    };
    // Each row is checked on its own; the function keeps no state between calls.
    for (const auto& c : kCases) QCOMPARE(PortTextToInt(c.Text), c.Expected);
  }

  // The cases expect checks in a fixed order: password mismatch, then local port, then HYMS port.
  // The comparison is case-sensitive ("Secret" against "secret"), and a port must lie in 1..65535,
  // so "0" fails. Tab 0 is the security page and tab 1 the network page. A form that passes gives
  // Field None, an empty Error and Tab -1.
  void SettingsFormChecksInOrder() {
    static const struct {
      const char* Password;
      const char* Confirm;
      bool Blank;
      const char* LocalPort;
      const char* HYMSPort;
      ESettingsField Field;
      const char* Error;
      int Tab;
    } kCases[] = {
        {"Secret", "secret", false, "8080", "8100", ESettingsField::Password, "Passwords mismatch!", 0},
        {"", "x", false, "8080", "8100", ESettingsField::Password, "Passwords mismatch!", 0},
        // The mismatch is found before the ports.
        {"a", "b", false, "0", "0", ESettingsField::Password, "Passwords mismatch!", 0},
        {"", "", false, "0", "0", ESettingsField::LocalPort,
         "Please enter a valid value for Halcyra Vinto port number!", 1},
        {"", "", false, "65536", "8100", ESettingsField::LocalPort,
         "Please enter a valid value for Halcyra Vinto port number!", 1},
        {"", "", false, "", "8100", ESettingsField::LocalPort,
         "Please enter a valid value for Halcyra Vinto port number!", 1},
        {"", "", false, "8080", "", ESettingsField::HYMSPort, "Please enter a valid value for HYMS port number!", 1},
        {"", "", false, "8080", "65536", ESettingsField::HYMSPort, "Please enter a valid value for HYMS port number!",
         1},
        // The reset box skips the password comparison.
        {"a", "b", true, "8080", "8100", ESettingsField::None, "", -1},
        {"", "", false, "65535", "1", ESettingsField::None, "", -1},
    };
    // A fresh input per row keeps fields such as HYMSAddress at their defaults, so no host check
    // gets in the way.
    for (const auto& c : kCases) {
      TSettingsFormInput input;
      input.Password = c.Password;
      input.ConfirmPassword = c.Confirm;
      input.BlankPassword = c.Blank;
      input.LocalPort = c.LocalPort;
      input.HYMSPort = c.HYMSPort;
      const TSettingsCheck check = CheckSettingsForm(input);
      QCOMPARE(check.Field, c.Field);
      QCOMPARE(check.Error, std::string(c.Error));
      QCOMPARE(check.Tab, c.Tab);
    }
  }

  // The record built from a valid form carries an empty LocalPassword when no new password is
  // typed. With the reset box, ResetPasswordToBlank is set and the hash is empty. The HYMS address
  // keeps its blanks, and port texts with leading zeros become plain numbers.
  void SettingsFormBuildsTheRecordToWrite() {
    static const struct {
      const char* Password;
      bool Blank;
      std::string Hash;
    } kCases[] = {
        {"", false, ""},                      // keeps the stored hash
        {"n3w", false, HashPassword("n3w")},  // a new password
        {"", true, ""},                       // removes the password
    };
    for (const auto& c : kCases) {
      TSettingsFormInput input;
      // Both edits get the same text, so the mismatch check passes and each row reaches the
      // record.
      input.Password = input.ConfirmPassword = c.Password;
      input.BlankPassword = c.Blank;
      input.HYMSAddress = " hyms.example ";
      input.HYMSPort = "08100";
      input.LocalPort = "08080";
      const TSettingsCheck check = CheckSettingsForm(input);
      QCOMPARE(check.Field, ESettingsField::None);
      QCOMPARE(check.Config.LocalPassword, c.Hash);
      QCOMPARE(check.Config.ResetPasswordToBlank, c.Blank);
      QCOMPARE(check.Config.HYMS_Address, std::string(" hyms.example "));  // as typed
      QCOMPARE(check.Config.HYMS_Port, 8100);
      QCOMPARE(check.Config.HYFS_Port, 8080);
    }
  }

  // Only the network fields are reset: address empty, HYMS port "8100", local port "8080". The
  // mismatched passwords are left as typed.
  void NetworkDefaultsLeaveThePasswordsAlone() {
    TSettingsFormInput input;
    input.Password = "p";
    input.ConfirmPassword = "q";
    input.HYMSAddress = "host";
    input.HYMSPort = "1";
    input.LocalPort = "2";
    ApplyNetworkDefaults(input);
    QCOMPARE(input.HYMSAddress, std::string());
    QCOMPARE(input.HYMSPort, std::string("8100"));
    QCOMPARE(input.LocalPort, std::string("8080"));
    QCOMPARE(input.Password, std::string("p"));
    QCOMPARE(input.ConfirmPassword, std::string("q"));
  }

  // The cases expect C0 controls (below 0x20, including tab, CR and LF), DEL 0x7F, and the UTF-8
  // forms of U+0080 to U+009F (C2 80 to C2 9F) to count as control characters. The no-break space
  // C2 A0, a plain space and é do not.
  void ControlCharactersAreFound() {
    static const struct {
      const char* Text;
      bool Holds;
    } kCases[] = {
        {"hyms.lan", false}, {"", false},          {"a b", false},     {"h\xC3\xA9te", false},  // é
        {"a\nb", true},      {"a\rb", true},      {"\tlead", true},   {"end\x1F", true},
        {"a\x7F", true},     {"a\xC2\x85", true}, {"\xC2\x9F", true}, {"\xC2\xA0", false},  // NEL, APC; NBSP
    };
    for (const auto& c : kCases) QVERIFY2(HoldsControlCharacter(c.Text) == c.Holds, c.Text);
  }

  // The host is checked after the ports, and refused with the write's own
  // message and what to do about it.
  void SettingsFormRefusesAHostWithAControlCharacter() {
    // The port error wins over the bad host, so the host check runs only once both ports are
    // valid.
    TSettingsFormInput input;
    input.HYMSAddress = "hyms\nlan";
    input.LocalPort = "0";
    QCOMPARE(CheckSettingsForm(input).Field, ESettingsField::LocalPort);
    input.LocalPort = "8080";
    input.HYMSPort = "8100";
    const TSettingsCheck check = CheckSettingsForm(input);
    QCOMPARE(check.Field, ESettingsField::HYMSAddress);
    QCOMPARE(check.Tab, kNetworkTab);
    QCOMPARE(check.Error, std::string("Failed to write Halcyra Vinto settings!\n\nThe HYMS host name holds a line "
                                      "break, a tab or another control character. Remove it and press \"Done\" "
                                      "again."));
  }

  // If either the prompt or the settings window is already shown, nothing new opens. Otherwise an
  // empty stored hash opens the settings directly, and any stored hash asks for the password.
  void PasswordGate() {
    static const struct {
      bool PasswordShown, SettingsShown;
      const char* Hash;
      EPasswordGate Expected;
    } kCases[] = {
        {false, false, "", EPasswordGate::OpenSettings}, {false, false, "ABC", EPasswordGate::AskPassword},
        {true, false, "ABC", EPasswordGate::None},       {false, true, "", EPasswordGate::None},
        {true, true, "", EPasswordGate::None},
    };
    for (const auto& c : kCases) QCOMPARE(DecidePasswordGate(c.PasswordShown, c.SettingsShown, c.Hash), c.Expected);
  }

  // Matching is exact on both sides. A different case in the password fails, and so does a stored
  // hash written in lowercase.
  void PasswordMatchesOnlyTheExactHash() {
    const std::string stored = HashPassword("secret");
    QVERIFY(PasswordMatches("secret", stored));
    QVERIFY(!PasswordMatches("Secret", stored));
    QVERIFY(!PasswordMatches("", stored));
    QVERIFY(!PasswordMatches("secret", QString::fromStdString(stored).toLower().toStdString()));
    // Characters beyond 7-bit ASCII all hash as "?".
    QVERIFY(PasswordMatches("caf\xC3\xA9", HashPassword("caf\xC3\xA8")));
  }

  // The first argument says whether the main window is there. Without it no button state is given
  // and the buttons stay as they are. With it, exactly one of Enable and Disable is enabled,
  // chosen by the probe's result.
  void ServiceButtonsFollowTheProbeOnlyUnderTheMainWindow() {
    auto running = ServiceButtonsFor(true, true);
    QVERIFY(running.has_value());
    QVERIFY(!running->EnableEnabled);
    QVERIFY(running->DisableEnabled);
    auto stopped = ServiceButtonsFor(true, false);
    QVERIFY(stopped->EnableEnabled);
    QVERIFY(!stopped->DisableEnabled);
    QVERIFY(!ServiceButtonsFor(false, true).has_value());
  }

  // True selects the install script and false the uninstall script, both by absolute path from the
  // build. The elevated command is pkexec with the script as its only argument, and an address
  // opens through xdg-open.
  void ScriptsAndErrorText() {
    QCOMPARE(DaemonScriptPath(true), std::string(HYFS_TEST_INSTALL_SCRIPT));
    QCOMPARE(DaemonScriptPath(false), std::string(HYFS_TEST_UNINSTALL_SCRIPT));
    QVERIFY(DaemonScriptPath(true).front() == '/');
    QCOMPARE(PlatformElevatedScriptCommand("/x/daemonInstall.sh"),
             (TPlatformCommand{"pkexec", {"/x/daemonInstall.sh"}}));
    QCOMPARE(PlatformOpenAddressCommand("https://a.example/"), (TPlatformCommand{"xdg-open", {"https://a.example/"}}));
  }

  // The reason in brackets depends on the status. For -1 it depends on whether the program was
  // found, -2 means a signal, 126 a dismissed request, and for 127 it depends on whether the
  // script exists. Any other status is shown bare, even when the script is missing, as in the row
  // with 3.
  void LaunchErrorNamesTheReasonAfterTheStatus() {
    static const struct {
      int Status;
      bool ProgramFound;
      bool ScriptExists;
      const char* Text;
    } kCases[] = {
        {-1, false, true, "Error: Error launching script: -1 (pkexec not found)"},
        {-1, false, false, "Error: Error launching script: -1 (pkexec not found)"},
        {-1, true, true, "Error: Error launching script: -1 (pkexec could not be started)"},
        {-2, true, true, "Error: Error launching script: -2 (ended on a signal)"},
        {126, true, true, "Error: Error launching script: 126 (the administrator request was dismissed)"},
        {127, true, false, "Error: Error launching script: 127 (script not found: /x/daemonInstall.sh)"},
        {127, true, true, "Error: Error launching script: 127 (not authorized)"},
        // A script that ran and failed: its own status, nothing to add.
        {1, true, true, "Error: Error launching script: 1"},
        {3, true, false, "Error: Error launching script: 3"},
        {-60031, true, true, "Error: Error launching script: -60031"},
    };
    for (const auto& c : kCases) {
      TLaunchFailure failure;
      failure.Status = c.Status;
      failure.Program = "pkexec";
      failure.ProgramFound = c.ProgramFound;
      failure.ScriptPath = "/x/daemonInstall.sh";
      failure.ScriptExists = c.ScriptExists;
      QCOMPARE(LaunchErrorText(failure), std::string(c.Text));
    }
  }

  // HYFS_TEST_APP_VERSION is passed in by the build, so the version text stays the same as the
  // project's.
  void VersionIsTheProjectVersion() { QCOMPARE(GetBundleVersion(), std::string(HYFS_TEST_APP_VERSION)); }
};

}  // namespace
}  // namespace hyfs

// The GUI-less main builds only a QCoreApplication, since none of these cases makes a widget.
QTEST_GUILESS_MAIN(hyfs::ControlAppLogicTest)
#include "ControlAppLogicTest.moc"
