#include <QApplication>

#include "app/Headless.h"
#include "app/TForm3.h"

int main(int argc, char** argv) {
  // `Mirevo --backup` runs one backup without a window, before anything of the toolkit
  // exists, so it needs no display.
  if (const auto exitCode = mirevo::RunFromCommandLine(argc, argv)) return *exitCode;
  QApplication app(argc, argv);
  mirevo::TForm3 Form3;
  Form3.show();
  return app.exec();
}
