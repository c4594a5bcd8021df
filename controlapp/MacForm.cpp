#include "controlapp/MacForm.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "controlapp/AppServices.h"
#include "controlapp/FormLogic.h"
#include "controlapp/MacAboutForm.h"
#include "controlapp/MacPasswordForm.h"
#include "controlapp/ServiceProbe.h"

namespace hyfs {

TfrmMain* frmMain = nullptr;

namespace {

constexpr int kClientWidth = 293;
constexpr int kClientHeight = 204;
constexpr QRgb kRunningColour = 0xFF008000;
constexpr QRgb kStoppedColour = 0xFFFF0000;

void SetTextColour(QLabel* aLabel, QRgb aColour) {
  QPalette palette = aLabel->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(aColour));
  aLabel->setPalette(palette);
}

void SetPointSize(QWidget* aWidget, int aPoints, bool aBold = false) {
  QFont font = aWidget->font();
  font.setPointSize(aPoints);
  font.setBold(aBold);
  aWidget->setFont(font);
}

// The password warning alone keeps one pixel per point: the window's sizes
// are given in units where a point of text is one unit (as on the desktop
// these windows were first laid out for), and at 96 dpi its three lines of
// 10-point text would need half as much room again as its 31-high label has.
void SetPixelSizeForPoints(QWidget* aWidget, int aPoints) {
  QFont font = aWidget->font();
  font.setPixelSize(aPoints);
  aWidget->setFont(font);
}

TFormRect RectOf(const QRect& aRect) { return TFormRect{aRect.x(), aRect.y(), aRect.width(), aRect.height()}; }

}  // namespace

void UpdateFormPosition(QWidget* aForm, EFormPosition aPosition) {
  QWidget* reference = nullptr;
  if (aPosition == EFormPosition::MainFormCenter) {
    reference = frmMain;
  } else if (aPosition == EFormPosition::OwnerFormCenter) {
    QWidget* owner = aForm->parentWidget();
    if (owner && owner->isWindow()) reference = owner;
  }
  if (!reference) return;
  // A window not yet shown has no frame, so its frame size is its own size.
  const QRect form = aForm->frameGeometry();
  const TFormRect place = CentredOn(RectOf(reference->frameGeometry()), form.width(), form.height());
  aForm->move(place.Left, place.Top);
}

TfrmMain::TfrmMain(QWidget* aParent)
    : QMainWindow(aParent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
  frmMain = this;
  setWindowTitle(QStringLiteral("Halcyra Vinto"));

  MenuItem1 = menuBar()->addMenu(QStringLiteral("&File"));
  mnuAbout = MenuItem1->addAction(QStringLiteral("About Halcyra Vinto"));
  MenuItem1->addSeparator();
  mnuSettings = MenuItem1->addAction(QStringLiteral("Settings..."));
  MenuItem1->addSeparator();
  mnuExit = MenuItem1->addAction(QStringLiteral("Quit"));
  connect(mnuAbout, &QAction::triggered, this, &TfrmMain::mnuAboutClick);
  connect(mnuSettings, &QAction::triggered, this, &TfrmMain::mnuSettingsClick);
  connect(mnuExit, &QAction::triggered, this, &TfrmMain::mnuExitClick);

  auto* client = new QWidget(this);
  client->setFixedSize(kClientWidth, kClientHeight);
  setCentralWidget(client);

  imgBanner = new QLabel(client);
  imgBanner->setGeometry(0, 0, kClientWidth, 88);
  imgBanner->setAlignment(Qt::AlignCenter);
  imgBanner->setPixmap(QPixmap(QStringLiteral(":/hyfs/banner.png"))
                           .scaled(kClientWidth, 88, Qt::KeepAspectRatio, Qt::SmoothTransformation));

  lblServerRunning = new QLabel(QStringLiteral("Service is not running"), client);
  lblServerRunning->setGeometry(0, 88, kClientWidth, 25);
  lblServerRunning->setAlignment(Qt::AlignCenter);
  SetPointSize(lblServerRunning, 11, true);
  SetTextColour(lblServerRunning, kStoppedColour);

  btnSettings = new QPushButton(QStringLiteral("Settings..."), client);
  btnSettings->setGeometry((kClientWidth - 110) / 2, 115, 110, 27);
  connect(btnSettings, &QPushButton::clicked, this, &TfrmMain::mnuSettingsClick);

  lblPassWarning = new QLabel(QStringLiteral("WARNING! No password has been set. It is recommended that you configure "
                                             "security for Vinto under \"Settings...\""),
                              client);
  lblPassWarning->setGeometry(0, 142, kClientWidth, 31);
  lblPassWarning->setWordWrap(true);
  lblPassWarning->setAlignment(Qt::AlignCenter);
  SetPixelSizeForPoints(lblPassWarning, 10);
  SetTextColour(lblPassWarning, kStoppedColour);

  lblVersion = new QLabel(QStringLiteral("Version"), client);
  lblVersion->setGeometry(0, kClientHeight - 31, kClientWidth, 31);
  lblVersion->setAlignment(Qt::AlignCenter);
  SetPointSize(lblVersion, 11);

  tmrCheckRunning = new QTimer(this);
  tmrCheckRunning->setInterval(3000);
  connect(tmrCheckRunning, &QTimer::timeout, this, &TfrmMain::OnTimer);
  tmrCheckRunning->start();

  // The frame around the fixed client area and the menu bar is fixed too.
  adjustSize();
  setFixedSize(size());
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());

  lblVersion->setText(QStringLiteral("Version ") + QString::fromStdString(GetBundleVersion()));
  // The status is right from the first paint; a failure is reported once the
  // window shows (showEvent), above it.
  tmrCheckRunningTimer();
  // A box kept the user from the window, and maybe the timer from its tick.
  connect(&AppBoxes(), &TAppBoxes::Closed, this, [this] { tmrCheckRunningTimer(); });
}

TfrmMain::~TfrmMain() {
  if (frmMain == this) frmMain = nullptr;
}

std::string TfrmMain::tmrCheckRunningTimer() {
  const TMainStatus status = ReadMainStatus();
  lblPassWarning->setVisible(status.PassWarningVisible);
  FServerRunning = status.ServerRunning;
  if (FServerRunning) {
    lblServerRunning->setText(QStringLiteral("Service is running"));
    SetTextColour(lblServerRunning, kRunningColour);
  } else {
    lblServerRunning->setText(QStringLiteral("Service is not running"));
    SetTextColour(lblServerRunning, kStoppedColour);
  }
  emit Refreshed(FServerRunning);
  return status.SettingsError;
}

void TfrmMain::OnTimer() {
  // An error box runs its own event loop while the timer keeps firing, and
  // the user may have opened another box: one box at a time is enough.
  if (AppBoxes().BoxOpen()) return;
  const std::string error = tmrCheckRunningTimer();
  if (!error.empty()) AppDialogs().ShowError(this, QString::fromStdString(error));
}

void TfrmMain::mnuSettingsClick() { TfrmPassword::CheckPassword(this); }

void TfrmMain::mnuAboutClick() { TfrmAbout::ShowAbout(this); }

void TfrmMain::mnuExitClick() { close(); }

void TfrmMain::showEvent(QShowEvent* aEvent) {
  QMainWindow::showEvent(aEvent);
  if (FShownOnce) return;
  FShownOnce = true;
  // Once the window is on screen, so that a box has it to sit on.
  QTimer::singleShot(0, this, &TfrmMain::OnTimer);
}

void TfrmMain::closeEvent(QCloseEvent* aEvent) {
  aEvent->accept();
  emit FormClosed();
}

}  // namespace hyfs
