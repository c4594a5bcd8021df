// What the control app's windows ask of the desktop besides their own
// widgets: message dialogs, and starting other programs. Each is an interface
// with one implementation for the app (Qt message boxes, QProcess) that tests
// replace with fakes, so no test waits on a dialog or starts pkexec.
//
// The current implementations are process-wide; Set...(nullptr) restores the
// app's. The objects passed in stay owned by the caller and must outlive
// their use. User-interface thread only.
#pragma once

#include <QString>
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

IAppDialogs& AppDialogs();
void SetAppDialogs(IAppDialogs* aDialogs);

IAppLauncher& AppLauncher();
void SetAppLauncher(IAppLauncher* aLauncher);

// What the app does with an exception that leaves one of its handlers: shows
// its message in an error box. The app has no other place to report to.
void ReportException(QWidget* aParent, const std::exception& aError);

// Keeps a box (a message box, the About box) above every window of the app,
// the stay-on-top settings window included: a modal box under it would leave
// the app ignoring every click with nothing in sight to say why. Call before
// the box is shown.
void KeepAboveAppWindows(QWidget* aBox);

}  // namespace hyfs
