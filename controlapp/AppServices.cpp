/*
 * Implements the app's dialog and launch services and the one-box-at-a-time rules. TQtDialogs and
 * TQtLauncher are the Qt implementations; gDialogs and gLauncher point at whichever implementation
 * is current. AppDialogs() hands out the TAppBoxes singleton, which always passes each box on to
 * gDialogs. While a box runs its own event loop, FOpen stays set: errors that arrive then go to
 * FWaiting and are shown after it, questions are answered No, and Closed is emitted once the flag
 * is down.
 */
#include "controlapp/AppServices.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QStringList>
#include <QWidget>
#include <algorithm>

#include "controlapp/FormLogic.h"

namespace hyfs {

namespace {

class TQtDialogs final : public IAppDialogs {
 public:
  void ShowError(QWidget* aParent, const QString& aText) override {
    Exec(new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), aText, QMessageBox::Ok, aParent),
         QMessageBox::Ok);
  }
  bool Confirm(QWidget* aParent, const QString& aText) override {
    return Exec(new QMessageBox(QMessageBox::Question, QStringLiteral("Confirm"), aText,
                                QMessageBox::Yes | QMessageBox::No, aParent),
                QMessageBox::No) == QMessageBox::Yes;
  }

 private:
  // On the heap: should its owner go while the box is up, the box goes with
  // it, and the guard knows.
  static int Exec(QMessageBox* aBox, QMessageBox::StandardButton aDefault) {
    // QPointer goes null if the owner destroys the box during exec(); deleting that null pointer
    // then does nothing, so the box is never deleted twice.
    QPointer<QMessageBox> box(aBox);
    box->setDefaultButton(aDefault);
    KeepAboveAppWindows(box);
    // exec() runs a nested event loop, so timers and process signals keep arriving while the box
    // is up; this is why TAppBoxes must queue the errors that come meanwhile.
    const int result = box->exec();
    delete box.data();
    return result;
  }
};

QStringList ToQt(const std::vector<std::string>& aArguments) {
  QStringList list;
  for (const std::string& argument : aArguments) list << QString::fromStdString(argument);
  return list;
}

class TQtLauncher final : public IAppLauncher {
 public:
  void StartWatched(const TPlatformCommand& aCommand, std::function<void(int)> aOnFailure) override {
    // No parent, so that quitting the app while the program still runs (an
    // administrator prompt left open, a script half done) leaves it running:
    // a parent would kill it on destruction. The object frees itself when the
    // program has ended.
    auto* process = new QProcess;
    process->setProgram(QString::fromStdString(aCommand.Program));
    process->setArguments(ToQt(aCommand.Arguments));
    // Standard input is the null device, so the program never waits for input from the app.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedChannels);  // nothing is read
    QObject::connect(process, &QProcess::errorOccurred, process, [process, aOnFailure](QProcess::ProcessError aError) {
      // Only FailedToStart is handled here; crashes and nonzero exits come through the finished
      // handler, so each failure is reported only once.
      if (aError != QProcess::FailedToStart) return;  // the rest ends in finished
      aOnFailure(kLaunchNotStarted);
      process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process,
                     [process, aOnFailure](int aExitCode, QProcess::ExitStatus aStatus) {
                       // A crash reports kLaunchSignalled (-2) whatever the exit code is. A normal
                       // exit with status 127 calls aOnFailure(127). Status 0 calls nothing.
                       if (aStatus == QProcess::CrashExit) aOnFailure(kLaunchSignalled);
                       else if (aExitCode != 0) aOnFailure(aExitCode);
                       // deleteLater rather than delete, because the process object is still
                       // emitting the signal that runs this handler.
                       process->deleteLater();
                     });
    process->start();
  }
  void StartDetached(const TPlatformCommand& aCommand) override {
    QProcess::startDetached(QString::fromStdString(aCommand.Program), ToQt(aCommand.Arguments));
  }
};

TQtDialogs gQtDialogs;
TQtLauncher gQtLauncher;
// The box rules forward to gDialogs, so a fake set with SetAppDialogs sits below the rules and
// still gets queuing and owner choice.
IAppDialogs* gDialogs = &gQtDialogs;
IAppLauncher* gLauncher = &gQtLauncher;

bool IsOrdinaryWindow(const QWidget* aWidget) {
  const Qt::WindowType type = aWidget->windowType();
  // Popups, tooltips and hidden windows never own a box.
  return aWidget->isVisible() && (type == Qt::Window || type == Qt::Dialog);
}

// Sets a flag for the life of the object, also when a box's code throws.
class TOpenFlag {
 public:
  explicit TOpenFlag(bool& aFlag) : FFlag(aFlag) { FFlag = true; }
  // Clearing in the destructor means a box whose code throws cannot leave FOpen set, which would
  // make every later question answer No.
  ~TOpenFlag() { FFlag = false; }
  TOpenFlag(const TOpenFlag&) = delete;
  TOpenFlag& operator=(const TOpenFlag&) = delete;

 private:
  bool& FFlag;
};

}  // namespace

QWidget* BoxOwner(QWidget* aRequested) {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (IsOrdinaryWindow(window) && (window->windowFlags() & Qt::WindowStaysOnTopHint)) return window;
  QWidget* active = QApplication::activeWindow();
  if (active && IsOrdinaryWindow(active)) return active;
  // window() makes the box belong to the asker's top-level window, not to the child widget that
  // asked.
  return aRequested ? aRequested->window() : nullptr;
}

void TAppBoxes::ShowError(QWidget* aParent, const QString& aText) {
  if (FOpen) {
    // Duplicates are dropped: if the same status error arrives twice while a box is open, only one
    // box is shown.
    const bool known = aText == FShownText || std::any_of(FWaiting.begin(), FWaiting.end(), [&](const TWaiting& w) {
                         return w.Text == aText;
                       });
    if (!known) FWaiting.push_back(TWaiting{aParent, aText});
    return;
  }
  {
    // The flag goes up before the box opens, so any error raised inside exec()'s loop is queued
    // instead of opening a second box.
    const TOpenFlag open(FOpen);
    FShownText = aText;
    gDialogs->ShowError(BoxOwner(aParent), aText);
    // The queue is drained while the flag is still set, so errors arriving during the queued boxes
    // are queued too; Closed comes only after the queue is empty.
    ShowWaitingErrors();
    // Cleared so that the same text can open a box again later.
    FShownText.clear();
  }
  // Emitted after the flag is down, so handlers of Closed see BoxOpen() false and may open a box.
  emit Closed();
}

bool TAppBoxes::Confirm(QWidget* aParent, const QString& aText) {
  if (FOpen) return false;
  bool answer = false;
  {
    const TOpenFlag open(FOpen);
    answer = gDialogs->Confirm(BoxOwner(aParent), aText);
    ShowWaitingErrors();
  }
  emit Closed();
  return answer;
}

void TAppBoxes::ShowWaitingErrors() {
  while (!FWaiting.empty()) {
    // Copied before pop_front, because a reference to the front would dangle.
    const TWaiting next = FWaiting.front();
    FWaiting.pop_front();
    FShownText = next.Text;
    // If the asking window has gone, the QPointer gives nullptr and BoxOwner falls back to the
    // modal, stay-on-top or active window.
    gDialogs->ShowError(BoxOwner(next.Parent.data()), next.Text);
  }
}

TAppBoxes& AppBoxes() {
  // Never deleted, so windows connected to Closed never see it destroyed.
  static TAppBoxes* const boxes = new TAppBoxes;  // lives as long as the process
  return *boxes;
}

IAppDialogs& AppDialogs() { return AppBoxes(); }
void SetAppDialogs(IAppDialogs* aDialogs) { gDialogs = aDialogs ? aDialogs : &gQtDialogs; }

IAppLauncher& AppLauncher() { return *gLauncher; }
void SetAppLauncher(IAppLauncher* aLauncher) { gLauncher = aLauncher ? aLauncher : &gQtLauncher; }

void ReportException(QWidget* aParent, const std::exception& aError) {
  AppDialogs().ShowError(aParent, QString::fromUtf8(aError.what()));
}

void KeepAboveAppWindows(QWidget* aBox) { aBox->setWindowFlag(Qt::WindowStaysOnTopHint, true); }

}  // namespace hyfs
