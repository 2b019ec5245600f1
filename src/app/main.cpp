#include <QApplication>

#include "app/TForm3.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);  // command-line arguments are not read
  mirevo::TForm3 Form3;
  Form3.show();
  return app.exec();
}
