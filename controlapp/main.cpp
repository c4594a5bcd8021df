// HalcyraVinto: the desktop control app of the file service. It takes no
// options of its own (Qt's own, such as -platform, still apply).
#include <QApplication>

#include "controlapp/MacForm.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("HalcyraVinto"));
  // Closing the main window ends the app, even with a settings window open.
  app.setQuitOnLastWindowClosed(false);
  hyfs::TfrmMain window;
  QObject::connect(&window, &hyfs::TfrmMain::FormClosed, &app, &QApplication::quit);
  window.show();
  return app.exec();
}
