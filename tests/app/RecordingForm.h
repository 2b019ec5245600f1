#pragma once

#include <QStringList>
#include <ostream>

#include "app/TForm3.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '[' << l.join("|").toStdString() << ']';
}
QT_END_NAMESPACE

namespace mirevo::test {

// The real window, with its modal boxes recorded instead of shown.
class RecordingForm : public TForm3 {
 public:
  using TForm3::TForm3;
  QStringList infoBoxes;
  QStringList errorBoxes;
  QStringList questionBoxes;
  bool answer = true;  // to every question box

 protected:
  void presentInfoBox(const QString& text) override { infoBoxes << text; }
  void presentErrorBox(const QString& text) override { errorBoxes << text; }
  bool presentQuestionBox(const QString& text) override {
    questionBoxes << text;
    return answer;
  }
};

}  // namespace mirevo::test
