/*
 * Gates the settings window behind a modal password prompt. CheckPassword reads the settings and
 * lets DecidePasswordGate choose among doing nothing, opening the settings window at once, or
 * asking. When asking, it builds a prompt holding the stored hash and marks it in PasswordShown
 * and gCurrent. It then opens the settings window from the prompt's finished signal when the
 * result is Accepted. done and the destructor both clear the shared flag and pointer, but only
 * while gCurrent is this prompt.
 */
#include "controlapp/MacPasswordForm.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "controlapp/AppServices.h"
#include "controlapp/FormLogic.h"
#include "controlapp/MacForm.h"
#include "controlapp/MacSettingsForm.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

bool TfrmPassword::PasswordShown = false;

namespace {
// Shared by CheckPassword, done and the destructor; each compares it with this before clearing, so
// a prompt that is no longer current never resets the state.
TfrmPassword* gCurrent = nullptr;
}

TfrmPassword* TfrmPassword::Current() { return gCurrent; }

void TfrmPassword::CheckPassword(QWidget* aOwner) {
  // Returning here keeps at most one prompt, and none over an open settings window, before the
  // settings are even read.
  if (PasswordShown || TfrmSettings::SettingsShown) return;
  THYFSConfigRecord config;
  try {
    config = ReadSettings();
  } catch (const std::exception& error) {
    // A read failure shows an error box and opens nothing, neither the prompt nor the settings
    // window.
    ReportException(aOwner, error);
    return;
  }
  switch (DecidePasswordGate(PasswordShown, TfrmSettings::SettingsShown, config.LocalPassword)) {
    case EPasswordGate::None:
      return;
    case EPasswordGate::OpenSettings:
      TfrmSettings::ShowSettings(aOwner);
      return;
    case EPasswordGate::AskPassword:
      break;
  }
  // The hash is copied into the prompt now, so the prompt checks against the settings as they were
  // when it opened.
  auto* prompt = new TfrmPassword(aOwner, config.LocalPassword);
  PasswordShown = true;
  gCurrent = prompt;
  // The QPointer turns null if the owner is destroyed before the prompt finishes, so the lambda
  // never passes a dangling owner on.
  QPointer<QWidget> owner(aOwner);
  // The prompt is the connection's context, so the connection goes with it; finished is emitted
  // from QDialog::done, after the override below has cleared the flags.
  connect(prompt, &QDialog::finished, prompt, [owner](int aResult) {
    if (aResult == QDialog::Accepted) TfrmSettings::ShowSettings(owner);
  });
  UpdateFormPosition(prompt, EFormPosition::OwnerFormCenter);
  prompt->show();
  prompt->edtPassword->setFocus();
}

TfrmPassword::TfrmPassword(QWidget* aOwner, std::string aStoredHash)
    : QDialog(aOwner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      FPass(std::move(aStoredHash)) {
  // The prompt deletes itself after closing; no caller keeps it beyond gCurrent.
  setAttribute(Qt::WA_DeleteOnClose);
  // While the prompt is open, it blocks input to every other window of the app.
  setWindowModality(Qt::ApplicationModal);
  setWindowTitle(QStringLiteral("Security"));
  setFixedSize(250, 139);

  edtPassword = new QLineEdit(this);
  edtPassword->setEchoMode(QLineEdit::Password);
  edtPassword->setGeometry(10, 50, 230, 24);

  lblWarn = new QLabel(this);
  lblWarn->setGeometry(10, 6, 230, 18);
  QPalette palette = lblWarn->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(0xFFFF0000));
  lblWarn->setPalette(palette);

  chkShowPassword = new QCheckBox(QStringLiteral("Show password"), this);
  chkShowPassword->setGeometry(10, 78, 230, 22);

  Label1 = new QLabel(QStringLiteral("Please enter password to continue"), this);
  Label1->setGeometry(10, 26, 230, 20);

  btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel->setGeometry(150, 104, 90, 27);
  btnCancel->setAutoDefault(false);

  btnOK = new QPushButton(QStringLiteral("OK"), this);
  btnOK->setGeometry(10, 104, 90, 27);
  btnOK->setDefault(true);

  setTabOrder(edtPassword, chkShowPassword);
  setTabOrder(chkShowPassword, btnOK);
  setTabOrder(btnOK, btnCancel);

  // textEdited, not textChanged: emptying the edit after a wrong password must
  // leave the warning standing; only the user's typing clears it.
  connect(edtPassword, &QLineEdit::textEdited, lblWarn, &QLabel::clear);
  connect(chkShowPassword, &QCheckBox::toggled, this,
          [this](bool aShown) { edtPassword->setEchoMode(aShown ? QLineEdit::Normal : QLineEdit::Password); });
  connect(btnOK, &QPushButton::clicked, this, &TfrmPassword::btnOKClick);
  connect(btnCancel, &QPushButton::clicked, this, &TfrmPassword::btnCancelClick);
}

TfrmPassword::~TfrmPassword() {
  // Covers a prompt destroyed without passing through done; once done has run, gCurrent no longer
  // points here and nothing changes.
  if (gCurrent == this) {
    gCurrent = nullptr;
    PasswordShown = false;
  }
}

void TfrmPassword::btnOKClick() {
  // A mismatch keeps the prompt open for another try, with the edit emptied and the warning shown.
  if (!PasswordMatches(edtPassword->text().toStdString(), FPass)) {
    edtPassword->clear();
    lblWarn->setText(QString::fromUtf8(kIncorrectPasswordText));
    return;
  }
  accept();
}

void TfrmPassword::btnCancelClick() { reject(); }

void TfrmPassword::done(int aResult) {
  // The flag falls when the prompt closes, before the close procedure opens
  // the settings window; the object itself goes at the next event loop turn.
  if (gCurrent == this) {
    gCurrent = nullptr;
    PasswordShown = false;
  }
  QDialog::done(aResult);
}

}  // namespace hyfs
