// The About box: the product picture, with one area that opens the makers'
// web site. Modal, one at a time; it frees itself when closed.
// User-interface thread only.
#pragma once

#include <QDialog>

class QLabel;

namespace hyfs {

// A transparent area that reports clicks; it paints nothing.
class TClickArea : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* aEvent) override;
};

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  // Opens the box centred on the main window, owned by BoxOwner(aOwner) so
  // that it is above every window of the app.
  static void ShowAbout(QWidget* aOwner);

  // An About box exists.
  static bool AboutShown;
  static TfrmAbout* Current();

  ~TfrmAbout() override;

  QLabel* Image1 = nullptr;
  TClickArea* urlRect = nullptr;

 public slots:
  void urlRectClick();
  void done(int aResult) override;

 private:
  explicit TfrmAbout(QWidget* aOwner);
};

}  // namespace hyfs
