// Takes a picture of each window of the control app, for a person to look
// at: tests/screenshots.sh runs it under a virtual X server. It uses a
// settings folder of its own (HYFS_SHARED_FOLDER, set by the script) and
// writes main.png, password.png, settings-security.png, settings-network.png,
// settings-service.png and about.png into the folder given as its argument,
// then pictures of the whole screen, which show how the window manager
// stacks the windows:
//   screen-settings-keyboard.png  the settings window as it opens, with what
//                                 was typed at once in the password edit;
//   screen-box-over-settings.png  the status check's error box over the
//                                 active settings window;
//   screen-launch-error.png       the switch's launch error after the
//                                 settings window was closed and reopened;
//   screen-one-box.png            a box answered and "Settings..." clicked at
//                                 once, while the status check keeps failing.
// It prints what it found (focus, keys, boxes open at once). It starts no
// program: the switch's launcher is a stand-in that fails.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "controlapp/AppServices.h"
#include "controlapp/FormLogic.h"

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

// Lets the window manager map, place and stack what was shown.
void Settle(int aMilliseconds = 500) {
  QEventLoop loop;
  QTimer::singleShot(aMilliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

bool SaveScreen(const QString& aPath) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || !screen->grabWindow(0).save(aPath)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(aPath));
    return false;
  }
  return true;
}

int VisibleBoxes() {
  int boxes = 0;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (qobject_cast<QMessageBox*>(window) && window->isVisible()) ++boxes;
  return boxes;
}

// In `aMilliseconds`, with a box up: runs `aAction`, then answers the box.
void AtBox(int aMilliseconds, std::function<void()> aAction) {
  QTimer::singleShot(aMilliseconds, [aAction] {
    aAction();
    if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->done(QDialog::Rejected);
  });
}

void TypeInto(QWidget* aWidget, int aKey, const QString& aText = QString()) {
  if (!aWidget) return;
  QKeyEvent press(QEvent::KeyPress, aKey, Qt::NoModifier, aText);
  QKeyEvent release(QEvent::KeyRelease, aKey, Qt::NoModifier, aText);
  QApplication::sendEvent(aWidget, &press);
  QApplication::sendEvent(aWidget, &release);
}

// The switch's launcher: starts nothing, and fails when told to.
class TFailingLauncher final : public hyfs::IAppLauncher {
 public:
  void StartWatched(const hyfs::TPlatformCommand&, std::function<void(int)> aOnFailure) override {
    Failure = std::move(aOnFailure);
  }
  void StartDetached(const hyfs::TPlatformCommand&) override {}
  std::function<void(int)> Failure;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  QDir().mkpath(out);
  bool ok = true;
  TFailingLauncher launcher;
  hyfs::SetAppLauncher(&launcher);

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

  // The whole screen, with the window manager's frames and stacking.
  using hyfs::TfrmSettings;
  const std::string ini = hyfs::GetSettingsFolder() + "HYFS.ini";
  Settle();

  // The settings window takes what is typed at once; Escape closes it.
  TfrmSettings::ShowSettings(&main);
  Settle();
  TfrmSettings* settings = TfrmSettings::Current();
  std::printf("settings window: focus in the password edit: %s\n",
              settings && QApplication::focusWidget() == settings->edPassword ? "yes" : "no");
  for (const char c : std::string("secret")) TypeInto(QApplication::focusWidget(), Qt::Key_A + (c - 'a'), QString(c));
  settings->chkShowPassword->setChecked(true);  // so that the picture shows what arrived
  Settle(200);
  ok &= SaveScreen(out + "/screen-settings-keyboard.png");
  std::printf("typed into the password edit: \"%s\"\n", qPrintable(settings->edPassword->text()));
  TypeInto(QApplication::focusWidget(), Qt::Key_Escape);
  std::printf("Escape closed the settings window: %s\n", TfrmSettings::SettingsShown ? "no" : "yes");
  Settle();

  // The status check fails (a folder where the settings file belongs) while
  // the settings window is open and active: its box, asked for by the main
  // window, opens above the settings window.
  TfrmSettings::ShowSettings(&main);
  Settle();
  settings = TfrmSettings::Current();
  settings->btnEnableSrv->click();  // its failure is reported below
  std::filesystem::remove(ini);
  std::filesystem::create_directories(ini);
  main.tmrCheckRunning->setInterval(100);
  AtBox(1000, [&] {
    main.tmrCheckRunning->stop();
    ok &= SaveScreen(out + "/screen-box-over-settings.png");
    std::printf("status check's box: owned by the settings window: %s\n",
                QApplication::activeModalWidget() && QApplication::activeModalWidget()->parentWidget() == settings
                    ? "yes"
                    : "no");
  });
  Settle(1500);
  std::filesystem::remove(ini);

  // The switch's launch fails after the window was closed and opened again.
  settings->close();
  Settle();
  TfrmSettings::ShowSettings(&main);
  Settle();
  AtBox(800, [&] { ok &= SaveScreen(out + "/screen-launch-error.png"); });
  if (launcher.Failure) launcher.Failure(hyfs::kLaunchNotStarted);
  TfrmSettings::Current()->close();
  Settle();

  // A box is answered and "Settings..." clicked at once, while every tick of
  // the status check fails: still one box at a time.
  std::filesystem::create_directories(ini);
  main.tmrCheckRunning->setInterval(200);
  main.tmrCheckRunning->start();
  int most = 0;
  QTimer counter;
  QObject::connect(&counter, &QTimer::timeout, [&] { most = std::max(most, VisibleBoxes()); });
  counter.start(20);
  // Both planned now: the click's box runs its own event loop.
  AtBox(700, [&] { QTimer::singleShot(0, [&] { main.btnSettings->click(); }); });
  AtBox(1900, [&] {
    ok &= SaveScreen(out + "/screen-one-box.png");
    main.tmrCheckRunning->stop();
  });
  Settle(2500);
  counter.stop();
  std::printf("boxes open at once, at most: %d\n", most);
  std::filesystem::remove(ini);
  return ok ? 0 : 1;
}
