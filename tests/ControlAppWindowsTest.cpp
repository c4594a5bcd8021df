// The control app's windows, driven without a screen (offscreen platform):
// what they show, how they open and close, and what they write. Dialogs and
// the program launcher are fakes, so nothing waits and nothing is started,
// except in the launcher's own test, which runs harmless programs.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/Exceptions.h"
#include "controlapp/FormLogic.h"
#include "controlapp/MacAboutForm.h"
#include "controlapp/MacForm.h"
#include "controlapp/MacPasswordForm.h"
#include "controlapp/MacSettingsForm.h"
#include "settings/ServiceSettings.h"
#include "tests/ControlAppTestSupport.h"

namespace hyfs {
namespace {

using test::TFakeDialogs;
using test::TFakeLauncher;
using test::TLockHolder;
using test::TScopedEnv;
using test::TSharedFolder;

// Opaque ARGB values of the colours the status label is expected to use.
constexpr QRgb kGreen = 0xFF008000;
constexpr QRgb kRed = 0xFFFF0000;

// Reads the label's WindowText palette colour as ARGB, so it compares directly with kGreen and
// kRed.
QRgb TextColour(const QLabel* aLabel) { return aLabel->palette().color(QPalette::WindowText).rgba(); }

// Reads the whole file in binary mode, so line ends are compared byte for byte. A missing file
// gives an empty string.
std::string FileText(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes the parent folders first, so a test can plant an ini file before any window has made the
// settings folder.
void WriteFile(const std::string& aPath, const std::string& aText) {
  std::filesystem::create_directories(std::filesystem::path(aPath).parent_path());
  std::ofstream(aPath, std::ios::binary) << aText;
}

// Answers every modal box once it has been up for `aLooks` looks (5 ms
// apart): the app's real boxes, without a person to press "OK". Notes for
// each its flags, its text, and whether it is above every other window of
// the app, that is whether each other visible window is on its owner chain
// (the window manager keeps a window above its owner). Counts the message
// boxes visible at once.
class TBoxCloser {
 public:
  // The timer starts at once and looks every 5 ms. With the default of 0 looks, a box is answered
  // at the first look that finds it.
  explicit TBoxCloser(int aLooks = 0) : FLooks(aLooks) {
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Look(); });
    FTimer.start();
  }

  // One entry per answered box, in order: its window flags.
  QList<Qt::WindowFlags> Flags;
  // The message box's text, or the dialog's window title for other dialogs such as the About box.
  QStringList Texts;
  // Whether the box had every other visible app window on its owner chain when it was answered.
  QList<bool> AboveAll;
  // Highest count of message boxes that were visible at the same look.
  int MostBoxesAtOnce = 0;
  std::function<void()> AfterAnswer;  // runs after each box is answered

 private:
  // For each other visible top-level window or dialog, walks up the box's parents and asks whether
  // any of them lives in that window. A single unowned window gives false. Popups, tool windows
  // and hidden windows are skipped.
  static bool IsAboveAll(const QWidget* aBox) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      const Qt::WindowType type = window->windowType();
      if (window == aBox || !window->isVisible() || (type != Qt::Window && type != Qt::Dialog)) continue;
      bool owns = false;
      for (const QWidget* owner = aBox->parentWidget(); owner; owner = owner->parentWidget())
        owns = owns || owner->window() == window;
      if (!owns) return false;
    }
    return true;
  }

  // Counts visible message boxes before any is answered, so two boxes up at the same time show in
  // MostBoxesAtOnce even when one of them is about to close.
  void Look() {
    int boxes = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
      if (qobject_cast<QMessageBox*>(window) && window->isVisible()) ++boxes;
    MostBoxesAtOnce = std::max(MostBoxesAtOnce, boxes);
    // Only the active modal widget is answered, and only when it is a QDialog, so a plain modal
    // widget is left alone.
    auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!box) return;
    // A box not seen before starts its own count. FSeen is a QPointer, so a deleted box reads as
    // null, and a new box at the same address is still counted afresh.
    if (box != FSeen) {
      FSeen = box;
      FSeenLooks = 0;
    }
    // With aLooks 10 the box is left for looks 0 to 9 and answered at the eleventh, about 55 ms
    // after it was first seen.
    if (FSeenLooks++ < FLooks) return;
    // Clearing FSeen makes the next box start from zero, even when the same dialog object is shown
    // again.
    FSeen = nullptr;
    Flags << box->windowFlags();
    const auto* message = qobject_cast<const QMessageBox*>(box);
    Texts << (message ? message->text() : box->windowTitle());
    AboveAll << IsAboveAll(box);
    // Rejected ends the box as Escape would. Its exec returns only once control gets back to that
    // box's event loop.
    box->done(QDialog::Rejected);
    // Runs inside this timer slot, before the answered box's exec has returned.
    if (AfterAnswer) AfterAnswer();
  }

  // How many looks a box stays up before it is answered.
  const int FLooks;
  QPointer<QDialog> FSeen;
  // How many looks the current box has had so far.
  int FSeenLooks = 0;
  QTimer FTimer;
};

// Lets windows that closed themselves go.
void FlushDeletes() {
  // Deferred deletes are sent explicitly, so windows that called deleteLater are gone before the
  // next check of Current().
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

// What the switch shows when pkexec refuses (127): why depends on whether
// the script is where the app looks for it.
std::string ScriptRefusedText(const std::string& aScript) {
  // 127 is pkexec's refusal. The bracket tells whether the script was found at the path the app
  // uses, and that depends on the test machine, so the text is built at run time.
  return "Error: Error launching script: 127 " +
         (std::filesystem::exists(aScript) ? std::string("(not authorized)") : "(script not found: " + aScript + ")");
}

// Each test gets, through init, a fresh shared folder and fake dialogs and launcher. Cleanup
// closes anything still open and checks that the static shown flags are back to false. A flag left
// set would keep a later test's window from opening.
class ControlAppWindowsTest : public QObject {
  Q_OBJECT

 private slots:
  // Registering the fakes makes ShowError, Confirm and every launch go to recorders instead of
  // real boxes and processes.
  void init() {
    FShared = std::make_unique<TSharedFolder>();
    FDialogs = std::make_unique<TFakeDialogs>();
    FLauncher = std::make_unique<TFakeLauncher>();
    SetAppDialogs(FDialogs.get());
    SetAppLauncher(FLauncher.get());
  }

  void cleanup() {
    FDialogs->WhileShown = nullptr;  // it may refer to a finished test's locals
    // The prompt, the settings window and the About box are ended before the deletes are flushed,
    // so they are gone before the main window they were opened over.
    if (TfrmPassword* prompt = TfrmPassword::Current()) prompt->reject();
    if (TfrmSettings* settings = TfrmSettings::Current()) settings->close();
    if (TfrmAbout* about = TfrmAbout::Current()) about->reject();
    FlushDeletes();
    // Resetting the main window also stops its timer, so no tick reaches the next test.
    FMain.reset();
    QVERIFY(!TfrmPassword::PasswordShown);
    QVERIFY(!TfrmSettings::SettingsShown);
    QVERIFY(!TfrmAbout::AboutShown);
    // The fakes are detached before the folder goes, so a window made later cannot reach the
    // recorders of a finished test.
    SetAppDialogs(nullptr);
    SetAppLauncher(nullptr);
    // Destroying the folder object unsets HYFS_SHARED_FOLDER and removes the temporary folder with
    // everything the test wrote.
    FShared.reset();
  }

  // --- Main window --------------------------------------------------------

  void FirstStartCreatesTheFolderWarnsAndFindsNoService() {
    // The temporary folder is new, so Kestrova/HYFS is not there yet.
    QVERIFY(!std::filesystem::exists(FShared->SettingsFolder()));
    MakeMain();
    QVERIFY(std::filesystem::is_directory(FShared->SettingsFolder()));
    QVERIFY(!std::filesystem::exists(FShared->IniFile()));  // reading writes nothing
    // The window's first probe made the empty lock file; the ini file is still absent.
    QCOMPARE(std::filesystem::file_size(FShared->LockFile()), std::uintmax_t{0});
    QVERIFY(FMain->lblPassWarning->isVisible());
    QCOMPARE(FMain->lblPassWarning->text(),
             QStringLiteral("WARNING! No password has been set. It is recommended that you "
                            "configure security for Vinto under \"Settings...\""));
    QCOMPARE(FMain->lblServerRunning->text(), QStringLiteral("Service is not running"));
    QCOMPARE(TextColour(FMain->lblServerRunning), kRed);
    QVERIFY(!FMain->ServerRunning());
    // The macro is pasted next to the literal, so the label must read exactly "Version" followed
    // by the build's version.
    QCOMPARE(FMain->lblVersion->text(), QStringLiteral("Version " HYFS_TEST_APP_VERSION));
    QVERIFY(FDialogs->Errors.isEmpty());
  }

  // The labels change only when tmrCheckRunningTimer runs. Refreshed is emitted once per tick with
  // the running state as its first argument, so the two ticks give true and then false.
  void StatusFollowsTheServiceLockAtTheNextTick() {
    MakeMain();
    QSignalSpy refreshed(FMain.get(), &TfrmMain::Refreshed);
    TLockHolder holder(FShared->LockFile());
    QCOMPARE(FMain->lblServerRunning->text(), QStringLiteral("Service is not running"));  // until the tick
    FMain->tmrCheckRunningTimer();
    QCOMPARE(FMain->lblServerRunning->text(), QStringLiteral("Service is running"));
    QCOMPARE(TextColour(FMain->lblServerRunning), kGreen);
    QVERIFY(FMain->ServerRunning());
    holder.Release();
    FMain->tmrCheckRunningTimer();
    QCOMPARE(FMain->lblServerRunning->text(), QStringLiteral("Service is not running"));
    QCOMPARE(TextColour(FMain->lblServerRunning), kRed);
    QVERIFY(!FMain->ServerRunning());
    QCOMPARE(refreshed.count(), 2);
    QCOMPARE(refreshed.at(0).at(0).toBool(), true);
    QCOMPARE(refreshed.at(1).at(0).toBool(), false);
  }

  // The window shows the same result as the probe for a lock file the user cannot open.
  void ALockFileThatCannotBeOpenedReadsAsRunning() {
    if (::geteuid() == 0) QSKIP("root opens a 0444 file for writing");
    std::filesystem::create_directories(FShared->SettingsFolder());
    { std::ofstream(FShared->LockFile()).put('x'); }
    QCOMPARE(::chmod(FShared->LockFile().c_str(), 0444), 0);
    MakeMain();
    QCOMPARE(FMain->lblServerRunning->text(), QStringLiteral("Service is running"));
    QVERIFY(FMain->ServerRunning());
  }

  // The service does not start with a link at the lock file's name, so none
  // runs; the probe does not follow it.
  void ALinkAtTheLockFileReadsAsNotRunning() {
    std::filesystem::create_directories(FShared->SettingsFolder());
    // The link points into the settings folder at a name that does not exist, so it dangles.
    std::filesystem::create_symlink(FShared->SettingsFolder() + "elsewhere", FShared->LockFile());
    MakeMain();
    QCOMPARE(FMain->lblServerRunning->text(), QStringLiteral("Service is not running"));
    QVERIFY(!FMain->ServerRunning());
    // The probe did not create the link's target.
    QVERIFY(!std::filesystem::exists(FShared->SettingsFolder() + "elsewhere"));
  }

  // Every tick reads the settings again. A stored hash hides the warning, and a record that resets
  // the password to blank shows it again.
  void WarningFollowsTheStoredHash() {
    MakeMain();
    THYFSConfigRecord config;
    config.LocalPassword = HashPassword("pw");
    WriteSettings(config);
    FMain->tmrCheckRunningTimer();
    QVERIFY(!FMain->lblPassWarning->isVisible());
    config = THYFSConfigRecord();
    config.ResetPasswordToBlank = true;
    WriteSettings(config);
    FMain->tmrCheckRunningTimer();
    QVERIFY(FMain->lblPassWarning->isVisible());
  }

  // A user outside the settings folder's group cannot read the settings but
  // still sees whether the service runs; what the settings would say is not
  // guessed.
  void UnreadableSettingsHideTheWarningButNotTheService() {
    MakeMain();
    TLockHolder holder(FShared->LockFile());
    // A folder at the ini file's path makes reading fail. The tick returns the error text, still
    // shows the service from the probe, and hides the warning because no hash could be read.
    std::filesystem::create_directories(FShared->IniFile());  // cannot be read as a file
    QCOMPARE(FMain->tmrCheckRunningTimer(), std::string("Failed to read Halcyra Vinto settings!"));
    QCOMPARE(FMain->lblServerRunning->text(), QStringLiteral("Service is running"));
    QVERIFY(FMain->ServerRunning());
    QVERIFY(!FMain->lblPassWarning->isVisible());
  }

  // What the window shows is right from the start and again as soon as the
  // box has closed, without waiting for the timer's next tick.
  void UnreadableSettingsAtStartShowTheServiceAndRefreshAfterTheBox() {
    // WhileShown runs while the fake box is up. It notes the label at that moment, then makes the
    // service stop and the settings readable, so any later refresh must show both changes.
    std::filesystem::create_directories(FShared->IniFile());
    TLockHolder holder(FShared->LockFile());
    QString shownWithTheBox;
    FDialogs->WhileShown = [&] {
      shownWithTheBox = FMain->lblServerRunning->text();
      holder.Release();                          // the service stops
      std::filesystem::remove(FShared->IniFile());  // and the settings can be read: no password
    };
    MakeMain();
    QCOMPARE(FMain->lblServerRunning->text(), QStringLiteral("Service is running"));
    QVERIFY(!FMain->lblPassWarning->isVisible());
    // The box comes up from the event loop after the window has been shown, not inside the
    // constructor, so the test waits for it.
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Errors, QStringList{"Failed to read Halcyra Vinto settings!"}, 2000);
    QCOMPARE(shownWithTheBox, QStringLiteral("Service is running"));
    QCOMPARE(FMain->lblServerRunning->text(), QStringLiteral("Service is not running"));
    QVERIFY(FMain->lblPassWarning->isVisible());
    // With the 3000 ms interval, more than 2000 ms left shows the refresh came from the box
    // closing, not from a timer tick.
    QVERIFY(FMain->tmrCheckRunning->remainingTime() > 2000);  // no tick came in between
  }

  // No lock is held, so after the read error the service reads as not running.
  void UnreadableSettingsAtStartAreReported() {
    std::filesystem::create_directories(FShared->IniFile());
    MakeMain();
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Errors, QStringList{"Failed to read Halcyra Vinto settings!"}, 2000);
    QVERIFY(!FMain->ServerRunning());
  }

  void TimerTicksReportUnreadableSettingsAndRecover() {
    MakeMain();
    // At 10 ms the timer ticks many times within the wait below.
    FMain->tmrCheckRunning->setInterval(10);  // the ticks themselves, without 3 s waits
    std::filesystem::create_directories(FShared->IniFile());
    QTRY_VERIFY_WITH_TIMEOUT(!FDialogs->Errors.isEmpty(), 5000);
    QCOMPARE(FDialogs->Errors.first(), QStringLiteral("Failed to read Halcyra Vinto settings!"));
    std::filesystem::remove(FShared->IniFile());
    TLockHolder holder(FShared->LockFile());
    // Once the ini folder is removed and the lock is taken, a later tick must read the settings
    // and find the service running.
    QTRY_VERIFY_WITH_TIMEOUT(FMain->ServerRunning(), 5000);  // the next tick works again
  }

  // The first box stays up for 300 ms, during which the 10 ms timer fires about 30 times. most
  // staying 1 shows that no tick opens a second box while one is open.
  void UnreadableSettingsAtStartShowOneBoxAtATime() {
    std::filesystem::create_directories(FShared->IniFile());
    int open = 0;
    int most = 0;
    FDialogs->WhileShown = [&] {
      most = std::max(most, ++open);
      if (open == 1) QTest::qWait(300);  // the box stays up while the timer ticks
      --open;
    };
    MakeMain();
    FMain->tmrCheckRunning->setInterval(10);
    QTRY_VERIFY_WITH_TIMEOUT(!FDialogs->Errors.isEmpty(), 2000);
    QCOMPARE(most, 1);
    QCOMPARE(FDialogs->Errors.first(), QStringLiteral("Failed to read Halcyra Vinto settings!"));
  }

  // Each row names a label of either window through a pointer to member; exactly one of the two
  // pointers is set.
  void TextSizesAreInPoints() {
    TfrmSettings* form = OpenSettings();
    static const struct {
      const char* Name;
      QLabel* TfrmMain::*MainLabel;
      QLabel* TfrmSettings::*SettingsLabel;
      bool Bold;
    } kLabels[] = {
        {"lblServerRunning", &TfrmMain::lblServerRunning, nullptr, true},
        {"lblVersion", &TfrmMain::lblVersion, nullptr, false},
        {"Label6", nullptr, &TfrmSettings::Label6, true},
        {"Label9", nullptr, &TfrmSettings::Label9, true},
    };
    for (const auto& c : kLabels) {
      // Selects the label through whichever member pointer the row provides.
      const QFont font = (c.MainLabel ? FMain.get()->*c.MainLabel : form->*c.SettingsLabel)->font();
      // pixelSize is -1 when the font size was set in points.
      QVERIFY2(font.pixelSize() == -1, c.Name);  // set in points
      QVERIFY2(font.pointSize() == 11, c.Name);
      QVERIFY2(font.bold() == c.Bold, c.Name);
    }
    // Each still fits its label.
    for (QLabel* label : {FMain->lblServerRunning, FMain->lblVersion})
      QVERIFY(label->fontMetrics().height() <= label->height());
  }

  // The central area is 293 by 204 and cannot be resized. The banner takes rows 0 to 87, the
  // status label 88 to 112, and the version 173 to 203, since 173 + 31 = 204.
  void MainWindowLayout() {
    MakeMain();
    QCOMPARE(FMain->windowTitle(), QStringLiteral("Halcyra Vinto"));
    QCOMPARE(FMain->centralWidget()->size(), QSize(293, 204));
    QCOMPARE(FMain->minimumSize(), FMain->maximumSize());  // not resizable
    QVERIFY(!(FMain->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(FMain->windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(FMain->MenuItem1->title(), QStringLiteral("&File"));
    QStringList entries;
    for (QAction* action : FMain->MenuItem1->actions())
      entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    QCOMPARE(entries, (QStringList{"About Halcyra Vinto", "-", "Settings...", "-", "Quit"}));
    QCOMPARE(FMain->btnSettings->text(), QStringLiteral("Settings..."));
    QCOMPARE(FMain->tmrCheckRunning->interval(), 3000);
    QVERIFY(FMain->tmrCheckRunning->isActive());
    // Banner on top, the status under it, the version at the bottom.
    QCOMPARE(FMain->imgBanner->geometry(), QRect(0, 0, 293, 88));
    QCOMPARE(FMain->lblServerRunning->geometry(), QRect(0, 88, 293, 25));
    QCOMPARE(FMain->lblVersion->geometry(), QRect(0, 173, 293, 31));
    QCOMPARE(FMain->lblPassWarning->height(), 31);
    // The warning label starts at or below the Settings button's bottom edge.
    QVERIFY(FMain->lblPassWarning->y() >= FMain->btnSettings->geometry().bottom());
    QVERIFY(FMain->lblServerRunning->font().bold());
    QCOMPARE(TextColour(FMain->lblPassWarning), kRed);
  }

  // Quit closes the window and emits FormClosed exactly once.
  void QuitClosesTheMainWindow() {
    MakeMain();
    QSignalSpy closed(FMain.get(), &TfrmMain::FormClosed);
    FMain->mnuExit->trigger();
    QCOMPARE(closed.count(), 1);
    QVERIFY(!FMain->isVisible());
  }

  // --- Password prompt ----------------------------------------------------

  void NoStoredHashOpensTheSettingsDirectly() {
    // With no ini file there is no stored hash, so the Settings button skips the prompt.
    MakeMain();
    FMain->btnSettings->click();
    QVERIFY(TfrmPassword::Current() == nullptr);
    QVERIFY(TfrmSettings::Current() != nullptr);
    QVERIFY(TfrmSettings::SettingsShown);
  }

  // The prompt is 250 by 139, application modal, and OK is its default button. Each wrong entry,
  // including one with a trailing blank, keeps it open, empties the edit and shows the warning.
  // The next keystroke clears the warning, and the settings never open.
  void WrongPasswordWarnsAndEmptiesTheEdit() {
    TfrmPassword* prompt = OpenPrompt("secret");
    QCOMPARE(prompt->windowTitle(), QStringLiteral("Security"));
    QCOMPARE(prompt->size(), QSize(250, 139));
    QCOMPARE(prompt->windowModality(), Qt::ApplicationModal);
    QVERIFY(prompt->btnOK->isDefault());
    QCOMPARE(prompt->Label1->text(), QStringLiteral("Please enter password to continue"));
    QCOMPARE(prompt->lblWarn->text(), QString());
    QCOMPARE(prompt->edtPassword->echoMode(), QLineEdit::Password);
    QCOMPARE(prompt->focusWidget(), prompt->edtPassword);
    static const char* const kWrong[] = {"Secret", "", "secret "};
    for (const char* wrong : kWrong) {
      prompt->edtPassword->setText(QString::fromUtf8(wrong));
      prompt->btnOK->click();
      QCOMPARE(TfrmPassword::Current(), prompt);  // still open
      QCOMPARE(prompt->edtPassword->text(), QString());
      QCOMPARE(prompt->lblWarn->text(), QStringLiteral("Incorrect password! Please try again.."));
    }
    QTest::keyClick(prompt->edtPassword, Qt::Key_S);  // the first keystroke clears it
    QCOMPARE(prompt->lblWarn->text(), QString());
    QVERIFY(TfrmSettings::Current() == nullptr);
  }

  void RightPasswordOpensTheSettings() {
    TfrmPassword* prompt = OpenPrompt("secret");
    QTest::keyClicks(prompt->edtPassword, "secret");
    // Return in the edit presses the default OK button.
    QTest::keyClick(prompt->edtPassword, Qt::Key_Return);  // presses OK
    // The flag is cleared at once, while the prompt object lives on until its deferred delete.
    QVERIFY(!TfrmPassword::PasswordShown);
    QVERIFY(TfrmSettings::Current() != nullptr);
    FlushDeletes();
    QVERIFY(TfrmPassword::Current() == nullptr);
  }

  // Cancel, the close button and Escape all end the prompt without opening the settings, even with
  // the right password typed.
  void CancelOrCloseOpensNothing() {
    static const struct {
      const char* Name;
      std::function<void(TfrmPassword*)> End;
    } kCases[] = {
        {"Cancel", [](TfrmPassword* p) { p->btnCancel->click(); }},
        {"close button", [](TfrmPassword* p) { p->close(); }},
        {"Escape", [](TfrmPassword* p) { QTest::keyClick(p, Qt::Key_Escape); }},
    };
    for (const auto& c : kCases) {
      TfrmPassword* prompt = OpenPrompt("secret");
      QTest::keyClicks(prompt->edtPassword, "secret");  // even with the right password
      c.End(prompt);
      QVERIFY2(!TfrmPassword::PasswordShown, c.Name);
      QVERIFY2(TfrmSettings::Current() == nullptr, c.Name);
      // The prompt's deletion and a fresh main window let the next row's OpenPrompt start from
      // scratch.
      FlushDeletes();
      FMain.reset();
    }
  }

  // While the prompt is open, the menu entry opens nothing new. After OK, the button finds the
  // settings open and makes neither a prompt nor a second window.
  void SecondSettingsClickDoesNothing() {
    TfrmPassword* prompt = OpenPrompt("secret");
    FMain->mnuSettings->trigger();
    QCOMPARE(TfrmPassword::Current(), prompt);
    QTest::keyClicks(prompt->edtPassword, "secret");
    prompt->btnOK->click();
    TfrmSettings* settings = TfrmSettings::Current();
    QVERIFY(settings != nullptr);
    FMain->btnSettings->click();  // settings open: neither a prompt nor a second window
    QVERIFY(TfrmPassword::Current() == nullptr);
    QVERIFY(!TfrmPassword::PasswordShown);
    QCOMPARE(TfrmSettings::Current(), settings);
  }

  // The check box toggles the edit between masked and plain in both directions.
  void ShowPasswordUnmasksThePrompt() {
    TfrmPassword* prompt = OpenPrompt("secret");
    prompt->chkShowPassword->setChecked(true);
    QCOMPARE(prompt->edtPassword->echoMode(), QLineEdit::Normal);
    prompt->chkShowPassword->setChecked(false);
    QCOMPARE(prompt->edtPassword->echoMode(), QLineEdit::Password);
  }

  // --- Settings window ----------------------------------------------------

  void SettingsWindowShowsTheStoredValues() {
    // The ini file's host and ports fill the network edits. The window is 389 by 267, fixed in
    // size, stays on top, is not modal, has three tabs and opens on the first.
    WriteFile(FShared->IniFile(), "[HYFS]\nHYMS_Hostname=hyms.lan\nHYMS_Port=8200\nHYFS_Port=9090\n");
    TfrmSettings* form = OpenSettings();
    QCOMPARE(form->windowTitle(), QStringLiteral("Halcyra Vinto Settings"));
    QCOMPARE(form->size(), QSize(389, 267));
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(form->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(form->windowModality(), Qt::NonModal);
    QCOMPARE(form->TabControl->count(), 3);
    QCOMPARE(form->TabControl->tabText(0), QStringLiteral("Security"));
    QCOMPARE(form->TabControl->tabText(1), QStringLiteral("Network"));
    QCOMPARE(form->TabControl->tabText(2), QStringLiteral("Service"));
    QCOMPARE(form->TabControl->currentIndex(), 0);
    QCOMPARE(form->edHYMSAddress->text(), QStringLiteral("hyms.lan"));
    QCOMPARE(form->edHYMSPort->text(), QStringLiteral("8200"));
    QCOMPARE(form->edLocalPort->text(), QStringLiteral("9090"));
    QCOMPARE(form->edPassword->text(), QString());
    QCOMPARE(form->edConfirmPassword->text(), QString());
    QCOMPARE(form->edPassword->echoMode(), QLineEdit::Password);
    QCOMPARE(form->edConfirmPassword->echoMode(), QLineEdit::Password);
    QCOMPARE(form->btnEnableSrv->text(), QStringLiteral("Enable"));
    QCOMPARE(form->btnDisableSrv->text(), QStringLiteral("Disable"));
    // Only digits reach the port edits.
    form->edLocalPort->clear();
    // Only digits reach the edit, so "8a0-8 0" becomes "8080".
    QTest::keyClicks(form->edLocalPort, "8a0-8 0");
    QCOMPARE(form->edLocalPort->text(), QStringLiteral("8080"));
  }

  // The file keeps the host with its blanks, but reading the settings gives it trimmed.
  void DoneSavesAHostTypedWithBlanksAtItsEdges() {
    TfrmSettings* form = OpenSettings();
    form->edHYMSAddress->setText(" myhost ");
    form->edPassword->setText("pw");
    form->edConfirmPassword->setText("pw");
    form->btnDone->click();
    QVERIFY(FDialogs->Errors.isEmpty());
    QVERIFY(!TfrmSettings::SettingsShown);
    // The value's blanks are written as typed.
    QVERIFY(FileText(FShared->IniFile()).find("HYMS_Hostname= myhost \n") != std::string::npos);
    const THYFSConfigRecord stored = ReadSettings();
    QCOMPARE(stored.HYMS_Address, std::string("myhost"));
    QCOMPARE(stored.LocalPassword, HashPassword("pw"));
  }

  // The refusal says which field holds what the file cannot keep, and puts
  // the cursor there.
  void AHostThatWouldBreakTheFileIsRefusedAndNothingIsWritten() {
    // Each bad host must bring the error box and keep the window open. The network tab is brought
    // forward, the cursor moves to the host edit, and the file stays byte for byte as before.
    WriteFile(FShared->IniFile(), "[HYFS]\nHYMS_Hostname=old\nLocalHash=OLD\n");
    const std::string before = FileText(FShared->IniFile());
    // The literal is split after \x85 because b is a hex digit; joined, \x85b would be read as one
    // escape.
    static const char* const kHosts[] = {"a\nb", "a\tb", "a\rb", "a\xC2\x85" "b", "a\x7F"};
    TfrmSettings* form = OpenSettings();
    for (const char* host : kHosts) {
      FDialogs->Errors.clear();
      // Starting on the security tab shows that the refusal itself switches to the network tab.
      form->TabControl->setCurrentIndex(kSecurityTab);
      form->edHYMSAddress->setText(QString::fromUtf8(host));
      form->edPassword->setText("pw");
      form->edConfirmPassword->setText("pw");
      form->btnDone->click();
      QCOMPARE(FDialogs->Errors,
               QStringList{"Failed to write Halcyra Vinto settings!\n\nThe HYMS host name holds a line break, a tab "
                           "or another control character. Remove it and press \"Done\" again."});
      QCOMPARE(TfrmSettings::Current(), form);
      QCOMPARE(form->TabControl->currentIndex(), kNetworkTab);
      QCOMPARE(form->focusWidget(), form->edHYMSAddress);
      QCOMPARE(FileText(FShared->IniFile()), before);
    }
  }

  // Processing events lets the layout place the widgets of the tab just shown before their
  // geometry is read.
  void DefaultsButtonSitsUnderThePortEdit() {
    TfrmSettings* form = OpenSettings();
    form->TabControl->setCurrentIndex(kNetworkTab);
    QApplication::processEvents();
    const QRect port = form->edLocalPort->geometry();
    const QRect button = form->btnDefaults->geometry();
    QVERIFY(button.top() > port.bottom());
    QCOMPARE(button.left(), port.left());
    QCOMPARE(form->btnDefaults->text(), QStringLiteral("Defaults..."));
    // The note follows; every line of it is inside the tab page.
    for (QLabel* note : {form->Label6, form->Label9}) {
      // heightForWidth at the label's width is the height its wrapped text needs; it must fit the
      // label and stay inside the page.
      QVERIFY(note->heightForWidth(note->width()) <= note->height());
      QVERIFY(note->geometry().bottom() < note->parentWidget()->height());
    }
    QVERIFY(form->Label6->geometry().top() > button.bottom());
  }

  // The Service tab is shown before each Done, so the tab and the focus that follow come from the
  // check. Each row expects one error, the window to stay open and the file to be untouched.
  void DoneRefusesInvalidInputAndWritesNothing() {
    WriteFile(FShared->IniFile(), "[HYFS]\nHYFS_Port=9090\n");
    const std::string before = FileText(FShared->IniFile());
    static const struct {
      const char* Password;
      const char* Confirm;
      const char* LocalPort;
      const char* HYMSPort;
      const char* Error;
      int Tab;
      int Focus;  // 0 password, 1 service port, 2 HYMS port
    } kCases[] = {
        {"Secret", "secret", "8080", "8100", "Passwords mismatch!", 0, 0},
        {"", "secret", "8080", "8100", "Passwords mismatch!", 0, 0},
        {"", "", "0", "", "Please enter a valid value for Halcyra Vinto port number!", 1, 1},
        {"", "", "65536", "8100", "Please enter a valid value for Halcyra Vinto port number!", 1, 1},
        {"", "", "", "8100", "Please enter a valid value for Halcyra Vinto port number!", 1, 1},
        {"", "", "8080", "", "Please enter a valid value for HYMS port number!", 1, 2},
    };
    TfrmSettings* form = OpenSettings();
    for (const auto& c : kCases) {
      FDialogs->Errors.clear();
      form->TabControl->setCurrentIndex(2);
      form->edPassword->setText(c.Password);
      form->edConfirmPassword->setText(c.Confirm);
      form->edLocalPort->setText(c.LocalPort);
      form->edHYMSPort->setText(c.HYMSPort);
      form->btnDone->click();
      QCOMPARE(FDialogs->Errors, QStringList{c.Error});
      QCOMPARE(form->TabControl->currentIndex(), c.Tab);
      // Focus in the rows indexes this array: 0 password, 1 local port, 2 HYMS port.
      QLineEdit* const focus[] = {form->edPassword, form->edLocalPort, form->edHYMSPort};
      QCOMPARE(form->focusWidget(), focus[c.Focus]);
      QCOMPARE(TfrmSettings::Current(), form);  // stays open
      QCOMPARE(FileText(FShared->IniFile()), before);
    }
  }

  // Done writes only the form's keys. The other section, the unknown Extra key and the existing
  // layout stay, and "08080" is written as 8080. The hash is kept, replaced or removed according
  // to the row.
  void DoneWritesTheFormsKeysAndKeepsTheRest() {
    const std::string oldHash = HashPassword("old");
    static const struct {
      const char* Password;
      bool Blank;
      std::string Hash;  // "LocalHash" afterwards
    } kCases[] = {
        {"", false, oldHash},                 // kept
        {"n3w", false, HashPassword("n3w")},  // replaced
        {"", true, ""},                       // removed
    };
    for (const auto& c : kCases) {
      WriteFile(FShared->IniFile(), "[Other]\nKeep=1\n\n[HYFS]\nLocalHash=" + oldHash + "\nExtra=x\nHYMS_Port=1\n");
      TfrmSettings* form = OpenSettings();
      form->edPassword->setText(c.Password);
      form->edConfirmPassword->setText(c.Password);
      form->chkBlankPassword->setChecked(c.Blank);
      form->edHYMSAddress->setText("hyms.lan");
      form->edHYMSPort->setText("8100");
      form->edLocalPort->setText("08080");
      form->btnDone->click();
      QVERIFY(FDialogs->Errors.isEmpty());
      QVERIFY(!TfrmSettings::SettingsShown);  // closed
      const THYFSConfigRecord stored = ReadSettings();
      QCOMPARE(stored.HYMS_Address, std::string("hyms.lan"));
      QCOMPARE(stored.HYMS_Port, 8100);
      QCOMPARE(stored.HYFS_Port, 8080);
      QCOMPARE(stored.LocalPassword, c.Hash);
      const std::string text = FileText(FShared->IniFile());
      QVERIFY(text.find("[Other]\nKeep=1\n") != std::string::npos);
      QVERIFY(text.find("Extra=x\n") != std::string::npos);
      QVERIFY(text.find("HYFS_Port=8080\n") != std::string::npos);
      // OpenSettings makes a new main window each round, so the closed window and the old main
      // window go first.
      FlushDeletes();
      FMain.reset();
    }
  }

  // Checking the reset box empties both edits and disables them. Unchecking enables them again,
  // still empty.
  void ResetBoxEmptiesAndDisablesThePasswordEdits() {
    TfrmSettings* form = OpenSettings();
    form->edPassword->setText("a");
    form->edConfirmPassword->setText("b");
    form->chkBlankPassword->setChecked(true);
    QCOMPARE(form->edPassword->text(), QString());
    QCOMPARE(form->edConfirmPassword->text(), QString());
    QVERIFY(!form->edPassword->isEnabled());
    QVERIFY(!form->edConfirmPassword->isEnabled());
    form->chkBlankPassword->setChecked(false);
    QVERIFY(form->edPassword->isEnabled());
    QVERIFY(form->edConfirmPassword->isEnabled());
    QCOMPARE(form->edPassword->text(), QString());
  }

  void ShowPasswordUnmasksBothEdits() {
    TfrmSettings* form = OpenSettings();
    form->chkShowPassword->setChecked(true);
    QCOMPARE(form->edPassword->echoMode(), QLineEdit::Normal);
    QCOMPARE(form->edConfirmPassword->echoMode(), QLineEdit::Normal);
    form->chkShowPassword->setChecked(false);
    QCOMPARE(form->edPassword->echoMode(), QLineEdit::Password);
    QCOMPARE(form->edConfirmPassword->echoMode(), QLineEdit::Password);
  }

  // Defaults always asks first. A no leaves the edits as they are, and a yes fills in the
  // defaults. Neither answer writes to the file.
  void DefaultsAskFirstAndWriteNothing() {
    WriteFile(FShared->IniFile(), "[HYFS]\nHYMS_Hostname=h\nHYMS_Port=1\nHYFS_Port=2\n");
    const std::string before = FileText(FShared->IniFile());
    TfrmSettings* form = OpenSettings();
    FDialogs->Answer = false;
    form->btnDefaults->click();
    QCOMPARE(FDialogs->Questions, QStringList{"Proceed with reverting to original network settings? Changes will be "
                                              "saved only if you press the \"Done\" button."});
    QCOMPARE(form->edHYMSAddress->text(), QStringLiteral("h"));
    QCOMPARE(form->edHYMSPort->text(), QStringLiteral("1"));
    QCOMPARE(form->edLocalPort->text(), QStringLiteral("2"));
    FDialogs->Answer = true;
    form->btnDefaults->click();
    QCOMPARE(form->edHYMSAddress->text(), QString());
    QCOMPARE(form->edHYMSPort->text(), QStringLiteral("8100"));
    QCOMPARE(form->edLocalPort->text(), QStringLiteral("8080"));
    QCOMPARE(FileText(FShared->IniFile()), before);
  }

  // A second ShowSettings keeps the open window. Closing clears the flag at once, and Current only
  // after the deletes are flushed. The next window starts from the file, so typed text that was
  // not saved is gone.
  void SecondShowSettingsDoesNothingAndCloseClearsTheFlag() {
    TfrmSettings* form = OpenSettings();
    TfrmSettings::ShowSettings(FMain.get());
    QCOMPARE(TfrmSettings::Current(), form);
    form->edPassword->setText("unsaved");
    form->close();
    QVERIFY(!TfrmSettings::SettingsShown);
    FlushDeletes();
    QVERIFY(TfrmSettings::Current() == nullptr);
    TfrmSettings::ShowSettings(FMain.get());
    QVERIFY(TfrmSettings::Current() != nullptr);
    QCOMPARE(TfrmSettings::Current()->edPassword->text(), QString());  // changes were dropped
  }

  // A read error stops the settings window from opening, both from ShowSettings and through the
  // button's gate. Each attempt shows one error, so two in all.
  void UnreadableSettingsOpenNoSettingsWindow() {
    MakeMain();
    std::filesystem::create_directories(FShared->IniFile());
    TfrmSettings::ShowSettings(FMain.get());
    QVERIFY(!TfrmSettings::SettingsShown);
    QCOMPARE(FDialogs->Errors, QStringList{"Failed to read Halcyra Vinto settings!"});
    FMain->btnSettings->click();  // the gate reads them too
    QVERIFY(!TfrmPassword::PasswordShown);
    QVERIFY(!TfrmSettings::SettingsShown);
    QCOMPARE(FDialogs->Errors.size(), 2);
  }

  // A folder at the ini path makes the write fail. The window stays open with what was typed, so
  // it can be saved later.
  void AFailedSaveKeepsTheWindowAndItsInput() {
    TfrmSettings* form = OpenSettings();
    std::filesystem::create_directories(FShared->IniFile());  // nothing can replace it
    form->edHYMSAddress->setText("typed");
    form->btnDone->click();
    QCOMPARE(FDialogs->Errors, QStringList{"Failed to write Halcyra Vinto settings!"});
    QCOMPARE(TfrmSettings::Current(), form);
    QCOMPARE(form->edHYMSAddress->text(), QStringLiteral("typed"));
  }

  // The buttons follow the main window's last tick, not a probe of their own: the lock is taken,
  // but they change only after tmrCheckRunningTimer.
  void SwitchButtonsFollowTheMainWindowsProbe() {
    TfrmSettings* form = OpenSettings();
    QVERIFY(form->btnEnableSrv->isEnabled());
    QVERIFY(!form->btnDisableSrv->isEnabled());
    TLockHolder holder(FShared->LockFile());
    FMain->tmrCheckRunningTimer();
    QVERIFY(!form->btnEnableSrv->isEnabled());
    QVERIFY(form->btnDisableSrv->isEnabled());
    holder.Release();
    FMain->tmrCheckRunningTimer();
    QVERIFY(form->btnEnableSrv->isEnabled());
    QVERIFY(!form->btnDisableSrv->isEnabled());
  }

  // The owner is a plain widget, not the main window, so no button state is given and both stay
  // enabled, even with the service running.
  void SwitchButtonsStayEnabledWithoutTheMainWindow() {
    std::filesystem::create_directories(FShared->SettingsFolder());
    TLockHolder holder(FShared->LockFile());
    QWidget owner;
    TfrmSettings::ShowSettings(&owner);
    TfrmSettings* form = TfrmSettings::Current();
    QVERIFY(form != nullptr);
    QVERIFY(form->btnEnableSrv->isEnabled());
    QVERIFY(form->btnDisableSrv->isEnabled());
    form->close();
    FlushDeletes();
  }

  // The fake launcher records two pkexec commands and awaits nothing. The test then calls their
  // failure callbacks itself. A failure reported after the settings window has closed and been
  // deleted must still show its text.
  void SwitchRunsTheScriptsAsAdministratorAndReportsAFailedLaunch() {
    QTemporaryDir bin;  // a search path without pkexec
    const TScopedEnv path("PATH", bin.path().toUtf8());
    TfrmSettings* form = OpenSettings();
    form->btnEnableSrv->click();
    TLockHolder holder(FShared->LockFile());
    FMain->tmrCheckRunningTimer();
    form->btnDisableSrv->click();
    QCOMPARE(FLauncher->Watched.size(), std::size_t{2});
    QCOMPARE(FLauncher->Watched[0], (TPlatformCommand{"pkexec", {HYFS_TEST_INSTALL_SCRIPT}}));
    QCOMPARE(FLauncher->Watched[1], (TPlatformCommand{"pkexec", {HYFS_TEST_UNINSTALL_SCRIPT}}));
    QVERIFY(FDialogs->Errors.isEmpty());  // nothing is awaited
    FLauncher->Failures[0](126);
    FLauncher->Failures[1](-1);
    QCOMPARE(FDialogs->Errors,
             (QStringList{"Error: Error launching script: 126 (the administrator request was dismissed)",
                          "Error: Error launching script: -1 (pkexec not found)"}));
    // A failure that arrives after the window has closed is still shown.
    form->close();
    FlushDeletes();
    FLauncher->Failures[1](127);
    QCOMPARE(FDialogs->Errors.last(), QString::fromStdString(ScriptRefusedText(HYFS_TEST_UNINSTALL_SCRIPT)));
  }

  void SwitchSaysWhyTheScriptDidNotRun() {
    // The real launcher searches a PATH holding only the test's own pkexec script, or no pkexec at
    // all. This gives -1, the script's own status 3, or the refusal 127.
    SetAppLauncher(nullptr);  // the real one, with a search path of the test's own
    QTemporaryDir bin;
    const TScopedEnv path("PATH", bin.path().toUtf8());
    const QString pkexec = bin.path() + QStringLiteral("/pkexec");
    static const struct {
      const char* Program;  // the stand-in for pkexec; nullptr: none
      std::string Error;
    } kCases[] = {
        {nullptr, "Error: Error launching script: -1 (pkexec not found)"},
        {"exit 3", "Error: Error launching script: 3"},  // the script ran and failed
        {"exit 127", ScriptRefusedText(HYFS_TEST_INSTALL_SCRIPT)},
    };
    TfrmSettings* form = OpenSettings();
    for (const auto& c : kCases) {
      QFile::remove(pkexec);
      if (c.Program) {
        QFile file(pkexec);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("#!/bin/sh\n") + c.Program + "\n");
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
      }
      FDialogs->Errors.clear();
      form->btnEnableSrv->click();
      // A real process is started, so the report comes later through the event loop.
      QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Errors, QStringList{QString::fromStdString(c.Error)}, 10000);
    }
  }

  // With the settings window open and active, whoever asks for a box.
  void EveryBoxOpensAboveEveryWindowOfTheApp() {
    // Real boxes, answered by TBoxCloser. Every box, whichever window asked for it, must carry the
    // stay-on-top flag, have every other visible window on its owner chain, and be the only
    // message box up.
    SetAppDialogs(nullptr);  // the app's own boxes
    QTemporaryDir bin;       // a search path without pkexec
    const TScopedEnv path("PATH", bin.path().toUtf8());
    TfrmSettings* form = OpenSettings();
    QVERIFY(QTest::qWaitForWindowActive(form));
    form->btnEnableSrv->click();  // its failure comes later
    // The closer exists before the first box. ShowError and Confirm block in their boxes' event
    // loops until it answers them.
    TBoxCloser closer;
    AppDialogs().ShowError(FMain.get(), QStringLiteral("an error"));
    AppDialogs().Confirm(form, QStringLiteral("a question"));
    // The status check's box, asked for by the main window.
    FMain->tmrCheckRunning->setInterval(10);
    std::filesystem::create_directories(FShared->IniFile());
    QTRY_VERIFY_WITH_TIMEOUT(closer.Texts.size() >= 3, 5000);
    FMain->tmrCheckRunning->stop();
    std::filesystem::remove(FShared->IniFile());
    QCOMPARE(closer.Texts.mid(0, 3), (QStringList{"an error", "a question", "Failed to read Halcyra Vinto settings!"}));
    // The switch's launch failure, after the window was closed and opened again.
    form->close();
    FlushDeletes();
    TfrmSettings::ShowSettings(FMain.get());
    QVERIFY(TfrmSettings::Current() != nullptr);
    QVERIFY(QTest::qWaitForWindowActive(TfrmSettings::Current()));
    const qsizetype answered = closer.Texts.size();
    // The first Enable click's failure is delivered only now, after the window was reopened. The
    // box comes up and is answered within this call, so the count grows by exactly one.
    FLauncher->Failures.at(0)(kLaunchNotStarted);
    QCOMPARE(closer.Texts.size(), answered + 1);
    QCOMPARE(closer.Texts.last(), QStringLiteral("Error: Error launching script: -1 (pkexec not found)"));
    // The About box, from the main window's menu.
    FMain->mnuAbout->trigger();
    QVERIFY(TfrmAbout::Current() != nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(closer.Texts.size(), answered + 2, 5000);
    QCOMPARE(closer.Texts.last(), QStringLiteral("About Halcyra Vinto"));
    for (const Qt::WindowFlags flags : closer.Flags) QVERIFY(flags & Qt::WindowStaysOnTopHint);
    for (qsizetype i = 0; i < closer.AboveAll.size(); ++i) QVERIFY2(closer.AboveAll[i], qPrintable(closer.Texts[i]));
    QCOMPARE(closer.MostBoxesAtOnce, 1);
  }

  // The user answers the start-up box and clicks "Settings..." at once: the
  // click's box and the timer's never stand one over the other.
  void AStartUpBoxAndASettingsClickOpenOneBoxAtATime() {
    // Each box stays up for about 55 ms while the timer ticks every 10 ms. After the first answer
    // a Settings click is posted. The gate's read and the ticks both want boxes, and at most one
    // may be visible at a time.
    SetAppDialogs(nullptr);
    std::filesystem::create_directories(FShared->IniFile());
    TBoxCloser closer(10);  // each box stays up for several ticks of the timer
    closer.AfterAnswer = [this, &closer] {
      // singleShot with 0 runs the click once control is back in an event loop, right after the
      // first box has closed.
      if (closer.Texts.size() == 1) QTimer::singleShot(0, FMain.get(), [this] { FMain->btnSettings->click(); });
      // If two boxes ever stand at once, the timer stops, so a growing pile of nested boxes can
      // end and the test can fail cleanly.
      if (closer.MostBoxesAtOnce > 1) FMain->tmrCheckRunning->stop();  // let a pile of boxes end
    };
    MakeMain();
    FMain->tmrCheckRunning->setInterval(10);
    QTRY_VERIFY_WITH_TIMEOUT(closer.Texts.size() >= 4, 10000);
    FMain->tmrCheckRunning->stop();
    QCOMPARE(closer.MostBoxesAtOnce, 1);
    for (const QString& text : closer.Texts) QCOMPARE(text, QStringLiteral("Failed to read Halcyra Vinto settings!"));
    QVERIFY(!TfrmSettings::SettingsShown);
  }

  // A launch that fails while a box is open waits for it (the same text
  // once), and a question cannot come up over it.
  void WhatComesWhileABoxIsOpenWaits() {
    // Three Enable clicks leave three failure callbacks. The first error box delivers two
    // identical -1 failures, a status 3 and a Defaults click. The failures show afterwards, the
    // repeated text only once, and the question is never asked.
    QTemporaryDir bin;
    const TScopedEnv path("PATH", bin.path().toUtf8());
    TfrmSettings* form = OpenSettings();
    form->btnEnableSrv->click();
    form->btnEnableSrv->click();
    form->btnEnableSrv->click();
    int open = 0;
    int most = 0;
    FDialogs->Answer = true;
    FDialogs->WhileShown = [&] {
      most = std::max(most, ++open);
      if (FDialogs->Errors.size() == 1) {
        FLauncher->Failures.at(0)(kLaunchNotStarted);
        FLauncher->Failures.at(1)(kLaunchNotStarted);  // the same again
        FLauncher->Failures.at(2)(3);
        form->btnDefaults->click();
      }
      --open;
    };
    form->edPassword->setText("a");
    // Confirm is empty and differs from "a", so Done brings the mismatch box in which WhileShown
    // runs.
    form->btnDone->click();  // the passwords differ
    QCOMPARE(most, 1);
    QCOMPARE(FDialogs->Errors, (QStringList{"Passwords mismatch!", "Error: Error launching script: -1 (pkexec not found)",
                                            "Error: Error launching script: 3"}));
    QVERIFY(FDialogs->Questions.isEmpty());
    QCOMPARE(form->edLocalPort->text(), QStringLiteral("8080"));
    // Nothing is left waiting once the queued boxes have been shown.
    QVERIFY(!AppBoxes().BoxOpen());
  }

  // The window opens ready for the password; Enter is "Done" and Escape is
  // its close button.
  void SettingsWindowTakesTheKeyboard() {
    // Each row types the password, Tab, the confirmation, then the ending key. Return and keypad
    // Enter save and close, Escape closes without saving, and a mismatch keeps the window open
    // with one error.
    static const struct {
      const char* Name;
      const char* Confirm;
      Qt::Key End;
      bool Saved;
      bool StaysOpen;
    } kCases[] = {
        {"Enter", "pw", Qt::Key_Return, true, false},
        {"keypad Enter", "pw", Qt::Key_Enter, true, false},
        {"Escape", "pw", Qt::Key_Escape, false, false},
        {"Enter, passwords differ", "px", Qt::Key_Return, false, true},
    };
    for (const auto& c : kCases) {
      FDialogs->Errors.clear();
      // Removing the ini file makes each row start with no stored hash, so a save is the only way
      // LocalPassword can become non-empty.
      std::filesystem::remove(FShared->IniFile());
      TfrmSettings* form = OpenSettings();
      QVERIFY2(QTest::qWaitForWindowActive(form), c.Name);
      QVERIFY2(QApplication::focusWidget() == form->edPassword, c.Name);
      // A null widget makes QTest send the keys to the focus widget, so focus movement is tested,
      // not assumed.
      QTest::keyClicks(static_cast<QWidget*>(nullptr), QStringLiteral("pw"));
      QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Tab);
      QVERIFY2(QApplication::focusWidget() == form->edConfirmPassword, c.Name);
      QTest::keyClicks(static_cast<QWidget*>(nullptr), QString::fromUtf8(c.Confirm));
      QTest::keyClick(static_cast<QWidget*>(nullptr), c.End);
      QVERIFY2(TfrmSettings::SettingsShown == c.StaysOpen, c.Name);
      QVERIFY2(FDialogs->Errors == (c.StaysOpen ? QStringList{"Passwords mismatch!"} : QStringList{}), c.Name);
      QVERIFY2(ReadSettings().LocalPassword == (c.Saved ? HashPassword("pw") : std::string()), c.Name);
      if (TfrmSettings* open = TfrmSettings::Current()) open->close();
      FlushDeletes();
      FMain.reset();
    }
  }

  // The real launcher reports a status only on failure: the exit code, -1 for a program that
  // cannot start, and -2 for a signal.
  void AppLauncherReportsWhatAProgramEndedWith() {
    SetAppLauncher(nullptr);  // the real one
    static const struct {
      TPlatformCommand Command;
      QList<int> Failures;
    } kCases[] = {
        {{"sh", {"-c", "exit 0"}}, {}},
        {{"sh", {"-c", "exit 3"}}, {3}},
        {{"/nonexistent/hyfs-no-such-program", {}}, {-1}},
        {{"sh", {"-c", "kill -9 $$"}}, {-2}},
    };
    for (const auto& c : kCases) {
      QList<int> failures;
      AppLauncher().StartWatched(c.Command, [&](int aStatus) { failures << aStatus; });
      if (!c.Failures.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(failures, c.Failures, 10000);
        continue;
      }
      // Success reports nothing; a slower program started after it ends
      // later, and by then a report would have come.
      bool ended = false;
      // The second program is started after the first and sleeps, so its report comes later. Once
      // it has arrived, a report from the first would already be in failures.
      AppLauncher().StartWatched({"sh", {"-c", "sleep 0.5; exit 99"}}, [&](int) { ended = true; });
      QTRY_VERIFY_WITH_TIMEOUT(ended, 10000);
      QCOMPARE(failures, c.Failures);
    }
  }

  // --- About box ----------------------------------------------------------

  void AboutOpensOnceAndItsAreaOpensTheAddress() {
    // The About box opens once, is 318 by 478 and application modal. Its link area lies at x 72 to
    // 248 and y 400 to 424. The click at (60, 410) is left of it and the one at (160, 390) above
    // it, so only the click in the area starts xdg-open.
    MakeMain();
    FMain->mnuAbout->trigger();
    TfrmAbout* about = TfrmAbout::Current();
    QVERIFY(about != nullptr);
    FMain->mnuAbout->trigger();
    QCOMPARE(TfrmAbout::Current(), about);
    QCOMPARE(about->windowTitle(), QStringLiteral("About Halcyra Vinto"));
    QCOMPARE(about->size(), QSize(318, 478));
    QCOMPARE(about->windowModality(), Qt::ApplicationModal);
    QCOMPARE(about->urlRect->geometry(), QRect(72, 400, 177, 25));
    QCOMPARE(about->urlRect->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(about->Image1->pixmap().size(), QSize(320, 480));

    QTest::mouseClick(about->Image1, Qt::LeftButton, {}, QPoint(60, 410));   // beside the area
    QTest::mouseClick(about->Image1, Qt::LeftButton, {}, QPoint(160, 390));  // above it
    QVERIFY(FLauncher->Detached.empty());
    QTest::mouseClick(about->urlRect, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(FLauncher->Detached.size(), std::size_t{1});
    QCOMPARE(FLauncher->Detached[0], (TPlatformCommand{"xdg-open", {HYFS_TEST_ABOUT_LINK}}));
    // Opening the address leaves the box open.
    QCOMPARE(TfrmAbout::Current(), about);  // stays open

    about->close();
    QVERIFY(!TfrmAbout::AboutShown);
    FlushDeletes();
    QVERIFY(TfrmAbout::Current() == nullptr);
    FMain->mnuAbout->trigger();
    QVERIFY(TfrmAbout::Current() != nullptr);
  }

  // --- Centring -----------------------------------------------------------

  void UpdateFormPositionCentresOnItsReference() {
    // The owner spans x 100 to 399. A 295 form gets 100 + 2.5, which rounds to 102. Without an
    // owner, or with any other position value, the form stays at (7, 9).
    QWidget owner;
    owner.setGeometry(100, 50, 300, 300);
    static const struct {
      EFormPosition Position;
      bool Owned;
      int Size;
      QPoint Expected;
    } kCases[] = {
        {EFormPosition::OwnerFormCenter, true, 295, {102, 52}},  // 2.5 -> 2
        {EFormPosition::OwnerFormCenter, true, 293, {104, 54}},  // 3.5 -> 4
        {EFormPosition::OwnerFormCenter, true, 303, {98, 48}},   // -1.5 -> -2
        {EFormPosition::OwnerFormCenter, false, 295, {7, 9}},    // no owner
        {EFormPosition::ScreenCenter, true, 295, {7, 9}},       {EFormPosition::Designed, true, 295, {7, 9}},
        {EFormPosition::MainFormCenter, true, 295, {7, 9}},  // no main window
    };
    for (const auto& c : kCases) {
      QWidget form(c.Owned ? &owner : nullptr, Qt::Window);
      form.setGeometry(7, 9, c.Size, c.Size);
      UpdateFormPosition(&form, c.Position);
      QCOMPARE(form.pos(), c.Expected);
    }
    // An owner that is not a window is no reference.
    QWidget inner(&owner);
    inner.setGeometry(0, 0, 50, 50);
    QWidget form(&inner, Qt::Window);
    form.setGeometry(7, 9, 20, 20);
    UpdateFormPosition(&form, EFormPosition::OwnerFormCenter);
    QCOMPARE(form.pos(), QPoint(7, 9));
  }

  // The form is 5 and 7 smaller than the main window's frame, so the offsets 2.5 and 3.5 round to
  // 2 and 4.
  void UpdateFormPositionUsesTheMainWindowForMainFormCenter() {
    MakeMain();
    const QRect main = FMain->frameGeometry();
    QWidget form(nullptr, Qt::Window);  // no owner needed
    form.setGeometry(0, 0, main.width() - 5, main.height() - 7);
    UpdateFormPosition(&form, EFormPosition::MainFormCenter);
    QCOMPARE(form.pos(), main.topLeft() + QPoint(2, 4));  // 2.5 -> 2, 3.5 -> 4
  }

 private:
  // Each call replaces any earlier main window, deleting it.
  void MakeMain() {
    FMain = std::make_unique<TfrmMain>();
    FMain->show();
  }

  // Writes a settings file holding only the given password's hash, then opens the prompt through
  // the Settings button. A helper that returns a value cannot use QVERIFY, so a failure aborts the
  // run with qFatal.
  TfrmPassword* OpenPrompt(const char* aPassword) {
    THYFSConfigRecord config;
    config.LocalPassword = HashPassword(aPassword);
    WriteSettings(config);
    MakeMain();
    FMain->btnSettings->click();
    TfrmPassword* prompt = TfrmPassword::Current();
    if (!prompt || !TfrmPassword::PasswordShown || TfrmSettings::Current()) qFatal("the password prompt did not open");
    return prompt;
  }

  // Opens the settings window over a new main window and stops the run if it did not open.
  TfrmSettings* OpenSettings() {
    MakeMain();
    TfrmSettings::ShowSettings(FMain.get());
    TfrmSettings* form = TfrmSettings::Current();
    if (!form || !TfrmSettings::SettingsShown) qFatal("the settings window did not open");
    return form;
  }

  std::unique_ptr<TSharedFolder> FShared;
  std::unique_ptr<TFakeDialogs> FDialogs;
  std::unique_ptr<TFakeLauncher> FLauncher;
  // Dropped in cleanup after the windows opened over it are gone, and reset in looping tests
  // before each round's MakeMain.
  std::unique_ptr<TfrmMain> FMain;
};

}  // namespace
}  // namespace hyfs

// Widgets need a QApplication, which QTEST_MAIN creates.
QTEST_MAIN(hyfs::ControlAppWindowsTest)
#include "ControlAppWindowsTest.moc"
