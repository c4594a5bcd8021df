// What the control app's windows ask of the desktop besides their own
// widgets: message dialogs, and starting other programs. Each is an interface
// with one implementation for the app (Qt message boxes, QProcess) that tests
// replace with fakes, so no test waits on a dialog or starts pkexec.
//
// Every box goes through the app's box rules (TAppBoxes, which AppDialogs()
// answers): a box opens above every window of the app, and only one box is
// open at a time. The rules then hand the box to the implementation.
//
// The current implementations are process-wide; Set...(nullptr) restores the
// app's. The objects passed in stay owned by the caller and must outlive
// their use. User-interface thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <deque>
#include <exception>
#include <functional>

#include "platform/PlatformProcess.h"

class QWidget;

namespace hyfs {

class IAppDialogs {
 public:
  virtual ~IAppDialogs() = default;
  // An error-type message box with one "OK" button, which is the default.
  virtual void ShowError(QWidget* aParent, const QString& aText) = 0;
  // A confirmation with the buttons Yes and No, No the default; true for Yes.
  virtual bool Confirm(QWidget* aParent, const QString& aText) = 0;
};

// The box rules. Whoever asks for a box, it is owned by BoxOwner(the asker),
// so the window manager keeps it above every window of the app. One box at a
// time: an error that comes while a box is open (a launch that failed, the
// status check) waits and opens when that box has closed; one whose text is
// open or waiting already is dropped. A question that comes while a box is
// open is not asked and answers No (no question can be asked then: every box
// is modal). Closed() follows the last box that closes.
class TAppBoxes final : public QObject, public IAppDialogs {
  Q_OBJECT

 public:
  void ShowError(QWidget* aParent, const QString& aText) override;
  bool Confirm(QWidget* aParent, const QString& aText) override;

  // A box of the app is open, or about to open (its own event loop runs).
  bool BoxOpen() const { return FOpen; }

 signals:
  // A box closed and no other is open or waiting.
  void Closed();

 private:
  struct TWaiting {
    QPointer<QWidget> Parent;
    QString Text;
  };
  void ShowWaitingErrors();

  bool FOpen = false;
  QString FShownText;  // the text of the error box open
  std::deque<TWaiting> FWaiting;
};

// The box rules, which show each box through the implementation set below.
TAppBoxes& AppBoxes();
IAppDialogs& AppDialogs();
void SetAppDialogs(IAppDialogs* aDialogs);

// The window a new box (a message box, the About box) belongs to, so that it
// opens above every window of the app: the app's modal window when one is
// open (a box, the password prompt, the About box), else the visible window
// that stays on top (the settings window), else the active window, else the
// window of `aRequested` (none for nullptr).
QWidget* BoxOwner(QWidget* aRequested);

class IAppLauncher {
 public:
  virtual ~IAppLauncher() = default;
  // Starts `aCommand` and returns at once. When the program cannot be started
  // or ends with anything but exit status 0, `aOnFailure` is called later on
  // the user-interface thread with the status: the exit status,
  // kLaunchNotStarted (-1) when the program could not be started,
  // kLaunchSignalled (-2) when it ended on a signal (FormLogic.h).
  virtual void StartWatched(const TPlatformCommand& aCommand, std::function<void(int aStatus)> aOnFailure) = 0;
  // Starts `aCommand` and forgets it; a failure is not reported.
  virtual void StartDetached(const TPlatformCommand& aCommand) = 0;
};

IAppLauncher& AppLauncher();
void SetAppLauncher(IAppLauncher* aLauncher);

// What the app does with an exception that leaves one of its handlers: shows
// its message in an error box. The app has no other place to report to.
void ReportException(QWidget* aParent, const std::exception& aError);

// Keeps a box (a message box, the About box) above every window of the app,
// the stay-on-top settings window included, together with BoxOwner: a modal
// box under another window would leave the app ignoring every click with
// nothing in sight to say why. Call before the box is shown.
void KeepAboveAppWindows(QWidget* aBox);

}  // namespace hyfs
