// The settings window: the access password, the management server's host
// and port, the service's port, and the switch that enables or disables the
// file service by running the install or uninstall script as administrator.
//
// One window at a time (ShowSettings does nothing while one exists). It is
// modeless and stays above other windows; closing it frees it. It reads the
// settings once, when made, and writes them only on "Done" when every check
// passes (CheckSettingsForm). While its owner is the main window, the switch
// buttons follow the main window's probe. It opens with the password edit
// focused; Enter presses "Done" (or the button that has the focus) and Escape
// closes the window like its close button, dropping what was typed.
//
// User-interface thread only.
#pragma once

#include <QWidget>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace hyfs {

struct TSettingsFormInput;

class TfrmSettings : public QWidget {
  Q_OBJECT

 public:
  // Opens the window with `aOwner` as owner, centred on the main window.
  // A failure to read the settings is shown in an error box; no window opens.
  static void ShowSettings(QWidget* aOwner);

  // A settings window exists.
  static bool SettingsShown;
  // The settings window currently open, if any (tests look at it).
  static TfrmSettings* Current();

  ~TfrmSettings() override;

  QPushButton* btnDone = nullptr;
  QTabWidget* TabControl = nullptr;
  QWidget* tabSecurity = nullptr;
  QWidget* tabHYMS = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* edHYMSAddress = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* edHYMSPort = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* edLocalPort = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* edPassword = nullptr;
  QCheckBox* chkShowPassword = nullptr;
  QLabel* Label5 = nullptr;
  QLineEdit* edConfirmPassword = nullptr;
  QCheckBox* chkBlankPassword = nullptr;
  QPushButton* btnDefaults = nullptr;
  QWidget* tabService = nullptr;
  QPushButton* btnEnableSrv = nullptr;
  QPushButton* btnDisableSrv = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* Label8 = nullptr;
  QLabel* Label9 = nullptr;
  QAction* actEnableService = nullptr;
  QAction* actDisableService = nullptr;

 public slots:
  void btnDoneClick();
  void btnDefaultsClick();
  // Sets the switch buttons for the main window's last probe.
  void UpdateServiceButtons(bool aServerRunning);

 protected:
  void closeEvent(QCloseEvent* aEvent) override;
  void keyPressEvent(QKeyEvent* aEvent) override;

 private:
  explicit TfrmSettings(QWidget* aOwner);  // reads the settings; throws

  TSettingsFormInput Input() const;
  void RunDaemonScript(bool aEnable);
};

}  // namespace hyfs
