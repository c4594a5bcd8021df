/*
 * Builds and runs the single settings window. ShowSettings makes at most one TfrmSettings. Its
 * constructor reads the settings before any widget exists, so a read failure throws and no window
 * is made. The network edits are filled from SettingsFormFromConfig; the password edits start
 * empty. btnDoneClick gathers the edits through Input and validates them with CheckSettingsForm.
 * It then either points the user at the failing field or writes the config and closes.
 * SettingsShown and gCurrent mark the open window; closeEvent and the destructor clear them only
 * while gCurrent is this window.
 */
#include "controlapp/MacSettingsForm.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStandardPaths>
#include <QTabWidget>

#include "controlapp/AppServices.h"
#include "controlapp/FormLogic.h"
#include "controlapp/MacForm.h"
#include "platform/PlatformProcess.h"
#include "settings/ServiceSettings.h"

namespace hyfs {

bool TfrmSettings::SettingsShown = false;

namespace {

// This is a different pointer from the password prompt's gCurrent, which lives in another file's
// anonymous namespace.
TfrmSettings* gCurrent = nullptr;

// The fixed window size, from which Done is placed. For example, 389 - 100 = 289 and 267 - 36 =
// 231, so the 90x27 button ends 10 px from the right edge and 9 px from the bottom.
constexpr int kWidth = 389;
constexpr int kHeight = 267;

// The window uses no layouts, so every widget is placed by absolute pixel geometry through these
// helpers.
QLabel* NewLabel(const char* aText, QWidget* aParent, int aX, int aY, int aW, int aH) {
  auto* label = new QLabel(QString::fromUtf8(aText), aParent);
  label->setGeometry(aX, aY, aW, aH);
  return label;
}

// Every edit has the same 24 px height; only its position and width vary.
QLineEdit* NewEdit(QWidget* aParent, int aX, int aY, int aW) {
  auto* edit = new QLineEdit(aParent);
  edit->setGeometry(aX, aY, aW, 24);
  return edit;
}

// Used for the notes: 11-point bold, wrapped and anchored at the top left of their box.
void MakeBold11(QLabel* aLabel) {
  QFont font = aLabel->font();
  font.setPointSize(11);
  font.setBold(true);
  aLabel->setFont(font);
  aLabel->setWordWrap(true);
  aLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

// fromStdString reads the bytes as UTF-8.
QString Q(const std::string& aText) { return QString::fromStdString(aText); }

}  // namespace

TfrmSettings* TfrmSettings::Current() { return gCurrent; }

void TfrmSettings::ShowSettings(QWidget* aOwner) {
  // A second call while a window exists does nothing at all, not even raising the open window.
  if (SettingsShown) return;
  TfrmSettings* form = nullptr;
  try {
    // The constructor throws when ReadSettings fails. The catch reports the error and leaves both
    // flags untouched, so a later call can try again.
    form = new TfrmSettings(aOwner);
  } catch (const std::exception& error) {
    ReportException(aOwner, error);
    return;
  }
  // The flags are set only once construction has succeeded.
  SettingsShown = true;
  gCurrent = form;
  UpdateFormPosition(form, EFormPosition::MainFormCenter);
  form->edPassword->setFocus();  // the window's focus once it is active
  form->show();
  // The window is modeless, so it is activated explicitly to bring it to the front with its focus.
  form->activateWindow();
}

TfrmSettings::TfrmSettings(QWidget* aOwner)
    : QWidget(aOwner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
  // Read first: a window that cannot be filled is not made.
  const THYFSConfigRecord config = ReadSettings();

  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Halcyra Vinto Settings"));
  setFixedSize(kWidth, kHeight);

  btnDone = new QPushButton(QStringLiteral("Done"), this);
  btnDone->setGeometry(kWidth - 100, kHeight - 36, 90, 27);

  TabControl = new QTabWidget(this);
  // The tabs fill the top 225 px; the remaining 267 - 225 = 42 px hold the Done row.
  TabControl->setGeometry(0, 0, kWidth, 225);
  TabControl->setTabPosition(QTabWidget::North);

  // Security: password, confirmation, reset box, show box.
  tabSecurity = new QWidget;
  Label1 = NewLabel("Password (leave blank to keep unchanged)", tabSecurity, 10, 8, 360, 18);
  edPassword = NewEdit(tabSecurity, 10, 27, 250);
  edPassword->setEchoMode(QLineEdit::Password);
  Label5 = NewLabel("Confirm Password", tabSecurity, 10, 58, 360, 18);
  edConfirmPassword = NewEdit(tabSecurity, 10, 77, 250);
  edConfirmPassword->setEchoMode(QLineEdit::Password);
  chkBlankPassword = new QCheckBox(QStringLiteral("Reset password to blank"), tabSecurity);
  chkBlankPassword->setGeometry(10, 110, 360, 22);
  chkShowPassword = new QCheckBox(QStringLiteral("Show password"), tabSecurity);
  chkShowPassword->setGeometry(10, 136, 360, 22);

  // Network, top to bottom: the host with its port to the right, the service
  // port, the defaults button under it, and the note. The note takes the rest
  // of the page and nearly its whole width: 11-point bold text needs four
  // lines there even so.
  tabHYMS = new QWidget;
  Label2 = NewLabel("HYMS host name", tabHYMS, 10, 3, 230, 17);
  edHYMSAddress = NewEdit(tabHYMS, 10, 20, 230);
  Label3 = NewLabel("HYMS port number", tabHYMS, 252, 3, 125, 17);
  edHYMSPort = NewEdit(tabHYMS, 252, 20, 110);
  Label4 = NewLabel("Halcyra Vinto port number", tabHYMS, 10, 46, 230, 17);
  edLocalPort = NewEdit(tabHYMS, 10, 63, 110);
  btnDefaults = new QPushButton(QStringLiteral("Defaults..."), tabHYMS);
  btnDefaults->setGeometry(10, 90, 110, 26);
  Label6 = NewLabel(
      "Attention: Do not change the above settings unless you are using Halcyra Management "
      "System (HYMS) or want to set a different listening port for Halcyra Vinto.",
      tabHYMS, 8, 119, 375, 77);
  MakeBold11(Label6);

  // Service: enable text and button, disable text and button, the note.
  tabService = new QWidget;
  // The actions belong to the window. Each button copies its action's text and triggers the action
  // when clicked, so both routes reach the same RunDaemonScript call.
  actEnableService = new QAction(QStringLiteral("Enable"), this);
  actDisableService = new QAction(QStringLiteral("Disable"), this);
  Label7 = NewLabel(
      "Press Enable to start the Halcyra Vinto daemon service and to allow it to auto-start on "
      "computer start.",
      tabService, 10, 4, 365, 34);
  Label7->setWordWrap(true);
  btnEnableSrv = new QPushButton(actEnableService->text(), tabService);
  btnEnableSrv->setGeometry(10, 38, 100, 26);
  Label8 = NewLabel(
      "Press Disable to stop the Halcyra Vinto daemon service and to disable it from "
      "auto-starting on computer start.",
      tabService, 10, 68, 365, 34);
  Label8->setWordWrap(true);
  btnDisableSrv = new QPushButton(actDisableService->text(), tabService);
  btnDisableSrv->setGeometry(10, 102, 100, 26);
  Label9 = NewLabel(
      "Both of the above operations require administrative privileges and you will be asked "
      "to provide credentials.",
      tabService, 10, 134, 365, 56);
  MakeBold11(Label9);

  TabControl->addTab(tabSecurity, QStringLiteral("Security"));
  TabControl->addTab(tabHYMS, QStringLiteral("Network"));
  TabControl->addTab(tabService, QStringLiteral("Service"));
  TabControl->setCurrentIndex(kSecurityTab);

  // Only digits may be typed (or pasted) into the port edits.
  auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
  edLocalPort->setValidator(digits);
  edHYMSPort->setValidator(digits);

  // Only the network fields are filled. The password edits stay empty, so the stored hash is never
  // shown and blank means unchanged.
  const TSettingsFormInput input = SettingsFormFromConfig(config);
  edHYMSAddress->setText(Q(input.HYMSAddress));
  edHYMSPort->setText(Q(input.HYMSPort));
  edLocalPort->setText(Q(input.LocalPort));

  connect(btnDone, &QPushButton::clicked, this, &TfrmSettings::btnDoneClick);
  connect(btnDefaults, &QPushButton::clicked, this, &TfrmSettings::btnDefaultsClick);
  connect(chkShowPassword, &QCheckBox::toggled, this, [this](bool aShown) {
    edPassword->setEchoMode(aShown ? QLineEdit::Normal : QLineEdit::Password);
    // The confirmation edit always follows the password edit's echo mode.
    edConfirmPassword->setEchoMode(edPassword->echoMode());
  });
  // Ticking the reset box empties and disables both password edits. Unticking enables them again
  // but does not bring back their text.
  connect(chkBlankPassword, &QCheckBox::toggled, this, [this](bool aBlank) {
    if (aBlank) {
      edPassword->clear();
      edConfirmPassword->clear();
    }
    edPassword->setEnabled(!aBlank);
    edConfirmPassword->setEnabled(!aBlank);
  });
  connect(btnEnableSrv, &QPushButton::clicked, actEnableService, &QAction::trigger);
  connect(btnDisableSrv, &QPushButton::clicked, actDisableService, &QAction::trigger);
  connect(actEnableService, &QAction::triggered, this, [this] { RunDaemonScript(true); });
  connect(actDisableService, &QAction::triggered, this, [this] { RunDaemonScript(false); });

  // The switch buttons follow the probe only when the owner is the main window. Otherwise they
  // keep their initial enabled state. The connection ends when either object is destroyed.
  if (auto* main = qobject_cast<TfrmMain*>(aOwner)) {
    // The last probe sets the buttons at once rather than waiting for the next Refreshed.
    UpdateServiceButtons(main->ServerRunning());
    connect(main, &TfrmMain::Refreshed, this, &TfrmSettings::UpdateServiceButtons);
  }
}

TfrmSettings::~TfrmSettings() {
  // Covers a window destroyed without closing; after closeEvent has run, nothing changes.
  if (gCurrent == this) {
    gCurrent = nullptr;
    SettingsShown = false;
  }
}

void TfrmSettings::keyPressEvent(QKeyEvent* aEvent) {
  // The edits and boxes pass these keys on; a focused push button takes Enter
  // itself, as in a dialog.
  switch (aEvent->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Any modifier other than the keypad one sends the key on to QWidget: plain Return and
      // keypad Enter act here, Shift+Return does not.
      if (aEvent->modifiers() & ~Qt::KeypadModifier) break;
      // A focused, enabled push button is clicked; otherwise, including a disabled focused button,
      // Done runs.
      if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled()) button->click();
      else btnDoneClick();
      return;
    case Qt::Key_Escape:
      // Only a bare Escape closes the window. close() runs closeEvent, and nothing is written.
      if (aEvent->modifiers() != Qt::NoModifier) break;
      close();
      return;
    default:
      break;
  }
  QWidget::keyPressEvent(aEvent);
}

void TfrmSettings::closeEvent(QCloseEvent* aEvent) {
  // The flags fall at close rather than at deletion, so a new window can be opened at once even
  // before this object is deleted.
  if (gCurrent == this) {
    gCurrent = nullptr;
    SettingsShown = false;
  }
  QWidget::closeEvent(aEvent);
}

// Takes the edits' text as typed, with no trimming, plus the reset box's state.
TSettingsFormInput TfrmSettings::Input() const {
  TSettingsFormInput input;
  input.Password = edPassword->text().toStdString();
  input.ConfirmPassword = edConfirmPassword->text().toStdString();
  input.BlankPassword = chkBlankPassword->isChecked();
  input.HYMSAddress = edHYMSAddress->text().toStdString();
  input.HYMSPort = edHYMSPort->text().toStdString();
  input.LocalPort = edLocalPort->text().toStdString();
  return input;
}

void TfrmSettings::btnDoneClick() {
  const TSettingsCheck check = CheckSettingsForm(Input());
  // ESettingsField::None means every check passed and check.Config is ready to write.
  if (check.Field != ESettingsField::None) {
    AppDialogs().ShowError(this, Q(check.Error));
    // Switching to the failing field's tab makes the focused edit visible.
    TabControl->setCurrentIndex(check.Tab);
    // Any field not named here, the host name among them, leads to the host name edit.
    QLineEdit* edit = check.Field == ESettingsField::Password    ? edPassword
                      : check.Field == ESettingsField::LocalPort ? edLocalPort
                      : check.Field == ESettingsField::HYMSPort  ? edHYMSPort
                                                                 : edHYMSAddress;
    edit->setFocus();
    return;
  }
  try {
    // A write failure leaves the window open with everything typed, so the user can retry.
    WriteSettings(check.Config);
  } catch (const std::exception& error) {
    ReportException(this, error);  // the window stays open with the input
    return;
  }
  close();
}

void TfrmSettings::btnDefaultsClick() {
  // Declining leaves every edit unchanged. Otherwise, only the three network edits are rewritten
  // from the adjusted copy, and the password edits keep their text.
  if (!AppDialogs().Confirm(this, QString::fromUtf8(kDefaultsQuestion))) return;
  TSettingsFormInput input = Input();
  ApplyNetworkDefaults(input);
  edHYMSAddress->setText(Q(input.HYMSAddress));
  edHYMSPort->setText(Q(input.HYMSPort));
  edLocalPort->setText(Q(input.LocalPort));
}

void TfrmSettings::UpdateServiceButtons(bool aServerRunning) {
  // ServiceButtonsFor learns whether the owner is the main window; an empty answer leaves both
  // buttons as they are.
  const auto buttons = ServiceButtonsFor(qobject_cast<TfrmMain*>(parentWidget()) != nullptr, aServerRunning);
  if (!buttons) return;
  btnEnableSrv->setEnabled(buttons->EnableEnabled);
  btnDisableSrv->setEnabled(buttons->DisableEnabled);
}

void TfrmSettings::RunDaemonScript(bool aEnable) {
  try {
    // The result shows in the main window's probe; only a script that did
    // not run or did not succeed (no administrator rights given, no script,
    // a failing step) is reported.
    QPointer<QWidget> window(this);
    // The callback may run after this window has closed. Its error box then goes to the owner, or
    // has no parent when both are gone.
    QPointer<QWidget> owner(parentWidget());
    // Anything thrown while building the path or the command, or while starting it, ends in the
    // catch below as an "Error: " box.
    const std::string script = DaemonScriptPath(aEnable);
    const TPlatformCommand command = PlatformElevatedScriptCommand(script);
    AppLauncher().StartWatched(command, [window, owner, command, script](int aStatus) {
      TLaunchFailure failure;
      failure.Status = aStatus;
      failure.Program = command.Program;
      // These facts are gathered when the callback runs. findExecutable searches the PATH for the
      // program, and the script's existence is checked, so LaunchErrorText can tell the causes
      // apart.
      failure.ProgramFound = !QStandardPaths::findExecutable(Q(command.Program)).isEmpty();
      failure.ScriptPath = script;
      failure.ScriptExists = QFileInfo::exists(Q(script));
      QWidget* parent = window ? window.data() : owner.data();
      AppDialogs().ShowError(parent, Q(LaunchErrorText(failure)));
    });
  } catch (const std::exception& error) {
    AppDialogs().ShowError(this, QStringLiteral("Error: ") + QString::fromUtf8(error.what()));
  }
}

}  // namespace hyfs
