#include "app/TForm3.h"

namespace mirevo {

TForm3::TForm3(QWidget* parent) : QWidget(parent) { setWindowTitle("Sistema de backup"); }

}  // namespace mirevo
