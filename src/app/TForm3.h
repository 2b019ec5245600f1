#pragma once

#include <QWidget>

namespace mirevo {

class TForm3 : public QWidget {
  Q_OBJECT
 public:
  explicit TForm3(QWidget* parent = nullptr);
};

}  // namespace mirevo
