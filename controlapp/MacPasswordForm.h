// The password prompt that guards the settings window.
//
// CheckPassword is the gate of "Settings...": with no password hash stored
// it opens the settings window at once; otherwise it shows this modal prompt
// (one at a time, and none while a settings window is open), and opens the
// settings window when the prompt ends with OK. The prompt frees itself when
// it closes. User-interface thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace hyfs {

class TfrmPassword : public QDialog {
  Q_OBJECT

 public:
  // Opens the prompt or the settings window, or nothing (see above). A
  // failure to read the settings is shown in an error box and opens nothing.
  static void CheckPassword(QWidget* aOwner);

  // A prompt exists.
  static bool PasswordShown;

  ~TfrmPassword() override;

  QLineEdit* edtPassword = nullptr;
  QLabel* lblWarn = nullptr;
  QCheckBox* chkShowPassword = nullptr;
  QLabel* Label1 = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnOK = nullptr;

  // The prompt currently open, if any (tests look at it).
  static TfrmPassword* Current();

 public slots:
  void btnOKClick();
  void btnCancelClick();
  void done(int aResult) override;

 private:
  TfrmPassword(QWidget* aOwner, std::string aStoredHash);

  std::string FPass;  // the stored hash, as read when the prompt opened
};

}  // namespace hyfs
