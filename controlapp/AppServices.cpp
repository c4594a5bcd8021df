#include "controlapp/AppServices.h"

#include <QMessageBox>
#include <QProcess>
#include <QStringList>

#include "controlapp/FormLogic.h"

namespace hyfs {

namespace {

class TQtDialogs final : public IAppDialogs {
 public:
  void ShowError(QWidget* aParent, const QString& aText) override {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), aText, QMessageBox::Ok, aParent);
    box.setDefaultButton(QMessageBox::Ok);
    KeepAboveAppWindows(&box);
    box.exec();
  }
  bool Confirm(QWidget* aParent, const QString& aText) override {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), aText, QMessageBox::Yes | QMessageBox::No,
                    aParent);
    box.setDefaultButton(QMessageBox::No);
    KeepAboveAppWindows(&box);
    return box.exec() == QMessageBox::Yes;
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
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedChannels);  // nothing is read
    QObject::connect(process, &QProcess::errorOccurred, process, [process, aOnFailure](QProcess::ProcessError aError) {
      if (aError != QProcess::FailedToStart) return;  // the rest ends in finished
      aOnFailure(kLaunchNotStarted);
      process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process,
                     [process, aOnFailure](int aExitCode, QProcess::ExitStatus aStatus) {
                       if (aStatus == QProcess::CrashExit) aOnFailure(kLaunchSignalled);
                       else if (aExitCode != 0) aOnFailure(aExitCode);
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
IAppDialogs* gDialogs = &gQtDialogs;
IAppLauncher* gLauncher = &gQtLauncher;

}  // namespace

IAppDialogs& AppDialogs() { return *gDialogs; }
void SetAppDialogs(IAppDialogs* aDialogs) { gDialogs = aDialogs ? aDialogs : &gQtDialogs; }

IAppLauncher& AppLauncher() { return *gLauncher; }
void SetAppLauncher(IAppLauncher* aLauncher) { gLauncher = aLauncher ? aLauncher : &gQtLauncher; }

void ReportException(QWidget* aParent, const std::exception& aError) {
  AppDialogs().ShowError(aParent, QString::fromUtf8(aError.what()));
}

void KeepAboveAppWindows(QWidget* aBox) { aBox->setWindowFlag(Qt::WindowStaysOnTopHint, true); }

}  // namespace hyfs
