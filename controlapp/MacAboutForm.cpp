/*
 * Shows the About box, one at a time, tracked by AboutShown and gCurrent. ShowAbout creates it
 * under BoxOwner, centres it on the main window and shows it. The constructor makes it modal,
 * stay-on-top and deleted on close, and lays out the picture and the click area. A click starts
 * the address-open command detached. done() and the destructor reset the statics only for the
 * current box.
 */
#include "controlapp/MacAboutForm.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>

#include "controlapp/AppServices.h"
#include "controlapp/MacForm.h"
#include "platform/PlatformProcess.h"

namespace hyfs {

bool TfrmAbout::AboutShown = false;

namespace {
TfrmAbout* gCurrent = nullptr;
}

void TClickArea::mouseReleaseEvent(QMouseEvent* aEvent) {
  // Only a left release inside the area counts, so pressing and dragging out does not click.
  if (aEvent->button() == Qt::LeftButton && rect().contains(aEvent->position().toPoint())) emit clicked();
  QWidget::mouseReleaseEvent(aEvent);
}

TfrmAbout* TfrmAbout::Current() { return gCurrent; }

void TfrmAbout::ShowAbout(QWidget* aOwner) {
  // A second request while a box exists does nothing.
  if (AboutShown) return;
  // Owned like a box, so it opens above the settings window too.
  auto* about = new TfrmAbout(BoxOwner(aOwner));
  AboutShown = true;
  gCurrent = about;
  UpdateFormPosition(about, EFormPosition::MainFormCenter);
  about->show();
}

TfrmAbout::TfrmAbout(QWidget* aOwner)
    : QDialog(aOwner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  // Deleted on close, so the destructor clears the statics even if done() was not reached.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::ApplicationModal);
  KeepAboveAppWindows(this);  // the settings window may be open
  setWindowTitle(QStringLiteral("About Halcyra Vinto"));
  setFixedSize(318, 478);

  // The picture at its own size; the window is 2 pixels smaller each way.
  Image1 = new QLabel(this);
  // The label is larger than the fixed 318x478 window, so the picture's last column and row are
  // cut off.
  Image1->setGeometry(0, 0, 320, 480);
  Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Image1->setPixmap(QPixmap(QStringLiteral(":/hyfs/about.png")));

  urlRect = new TClickArea(this);
  urlRect->setGeometry(72, 400, 177, 25);
  urlRect->setCursor(Qt::PointingHandCursor);
  connect(urlRect, &TClickArea::clicked, this, &TfrmAbout::urlRectClick);
}

TfrmAbout::~TfrmAbout() {
  // Only the current box resets the statics; done() may already have done it.
  if (gCurrent == this) {
    gCurrent = nullptr;
    AboutShown = false;
  }
}

void TfrmAbout::urlRectClick() { AppLauncher().StartDetached(PlatformOpenAddressCommand(HYFS_ABOUT_LINK)); }

void TfrmAbout::done(int aResult) {
  // Cleared at done(), before the deferred deletion, so a new About box can open at once.
  if (gCurrent == this) {
    gCurrent = nullptr;
    AboutShown = false;
  }
  QDialog::done(aResult);
}

}  // namespace hyfs
