// Takes a picture of each window of the control app, for a person to look
// at: tests/screenshots.sh runs it under a virtual X server. It uses a
// settings folder of its own (HYFS_SHARED_FOLDER, set by the script) and
// writes main.png, password.png, settings-security.png, settings-network.png,
// settings-service.png and about.png into the folder given as its argument.
#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "controlapp/MacAboutForm.h"
#include "controlapp/MacForm.h"
#include "controlapp/MacPasswordForm.h"
#include "controlapp/MacSettingsForm.h"
#include "settings/ServiceSettings.h"

namespace {

bool Save(QWidget* aWindow, const QString& aPath) {
  QApplication::processEvents();
  if (!aWindow->grab().save(aPath)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(aPath));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  QDir().mkpath(out);
  bool ok = true;

  hyfs::TfrmMain main;
  main.show();
  ok &= Save(&main, out + "/main.png");

  hyfs::TfrmSettings::ShowSettings(&main);
  if (hyfs::TfrmSettings* settings = hyfs::TfrmSettings::Current()) {
    static const char* const kTabs[] = {"security", "network", "service"};
    for (int i = 0; i < 3; ++i) {
      settings->TabControl->setCurrentIndex(i);
      ok &= Save(settings, out + "/settings-" + kTabs[i] + ".png");
    }
    settings->close();
  }

  hyfs::THYFSConfigRecord config;
  config.LocalPassword = hyfs::HashPassword("screenshot");
  hyfs::WriteSettings(config);
  hyfs::TfrmPassword::CheckPassword(&main);
  if (hyfs::TfrmPassword* prompt = hyfs::TfrmPassword::Current()) {
    prompt->btnOKClick();  // shows the warning
    ok &= Save(prompt, out + "/password.png");
    prompt->reject();
  }

  hyfs::TfrmAbout::ShowAbout(&main);
  if (hyfs::TfrmAbout* about = hyfs::TfrmAbout::Current()) {
    ok &= Save(about, out + "/about.png");
    about->reject();
  }
  return ok ? 0 : 1;
}
