// The control app's main window and the centring of its secondary windows.
//
// TfrmMain is the only window made at start. It shows whether the file
// service runs (probing the lock file at creation, as soon as it shows, every
// 3000 ms and whenever a box of the app has closed), warns while no password
// is stored, shows the app's version, and opens the password prompt (and
// through it the settings window) and the About box. Settings that cannot be
// read are reported in an error box when the window shows and at each tick
// of the timer, never while another box of the app is open.
// The last probe's answer is ServerRunning(); every refresh that completes
// emits Refreshed, which the settings window follows to enable its buttons.
//
// The window is owned by main(); the secondary windows are its children and
// free themselves when closed. `frmMain` points at the window while it
// exists. User-interface thread only.
#pragma once

#include <QMainWindow>
#include <string>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;

namespace hyfs {

// How a secondary window is placed before it is first shown.
enum class EFormPosition {
  Designed,         // left where it is
  ScreenCenter,     // placed by the system; UpdateFormPosition leaves it
  MainFormCenter,   // centred on the main window
  OwnerFormCenter,  // centred on the window that owns it
};

// Centres `aForm` on its reference window: the main window for
// MainFormCenter, its parent window for OwnerFormCenter. Without such a
// window, or for another position, the form is not moved. Call it on a form
// that is made and not yet shown. Halves round to even (CentredOn).
void UpdateFormPosition(QWidget* aForm, EFormPosition aPosition);

class TfrmMain : public QMainWindow {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* aParent = nullptr);
  ~TfrmMain() override;
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;

  // The result of the last completed refresh: the service was found running.
  bool ServerRunning() const { return FServerRunning; }

  // One refresh: reads the settings, probes the lock file, shows whether the
  // service runs and shows the password warning when the settings were read
  // and hold no password hash. Answers why the settings could not be read
  // (the warning is hidden then), or an empty text. The timer calls it every
  // 3000 ms and reports a failure in an error box; tests call it directly.
  std::string tmrCheckRunningTimer();

  // The components; the tests look at them.
  QMenu* MenuItem1 = nullptr;
  QAction* mnuAbout = nullptr;
  QAction* mnuExit = nullptr;
  QAction* mnuSettings = nullptr;
  QLabel* lblVersion = nullptr;
  QLabel* imgBanner = nullptr;
  QPushButton* btnSettings = nullptr;
  QTimer* tmrCheckRunning = nullptr;
  QLabel* lblServerRunning = nullptr;
  QLabel* lblPassWarning = nullptr;

 public slots:
  void mnuSettingsClick();
  void mnuAboutClick();
  void mnuExitClick();

 signals:
  void Refreshed(bool aServerRunning);
  void FormClosed();

 protected:
  void closeEvent(QCloseEvent* aEvent) override;
  void showEvent(QShowEvent* aEvent) override;

 private:
  // A refresh that reports a failure, skipped while a box of the app is open.
  void OnTimer();

  bool FServerRunning = false;
  bool FShownOnce = false;
};

extern TfrmMain* frmMain;

}  // namespace hyfs
