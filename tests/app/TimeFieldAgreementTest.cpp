// The Qt window's time field takes its keys through an input mask; the Win32 window's
// through EditTimeField. Both windows' operators must meet one rule: each key here goes to
// the Qt window's own field and to the function, and both must end with the same text, the
// same caret and the same refusals.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>

#include "app/RecordingForm.h"
#include "frontend/TimeField.h"
#include "support/TestSupport.h"

namespace mirevo {
namespace {

struct Case {
  const char* text;
  int start, end;    // the selection; the caret alone when equal
  const char* keys;  // '<' Backspace, '>' Delete, '^' paste of `paste`, any other typed
  const char* paste = "";
};

// States the Qt field can hold: its caret never rests on the ":" (a click there is the
// Win32 field's own case, in tests/frontend).
const Case kCases[] = {
    {"  :  ", 0, 0, "1"},          {"  :  ", 0, 0, "12"},        {"  :  ", 0, 0, "12345"},
    {"22:00", 0, 5, "9"},          {"22:00", 1, 4, "7"},         {"22:00", 5, 5, "5"},
    {"22:00", 0, 0, ":"},          {"22:00", 1, 1, ":"},         {"22:00", 3, 3, ":"},
    {"22:00", 0, 0, " "},          {"22:00", 1, 1, " "},         {"22:00", 4, 4, " "},
    {"22:00", 0, 0, "x"},          {"22:00", 0, 5, "x"},         {"  :  ", 0, 0, "0x9:15"},
    {" 8:30", 0, 0, "9:15"},       {"22:00", 0, 0, "<"},         {"22:00", 3, 3, "<"},
    {"22:00", 5, 5, "<<<"},        {"22:00", 1, 4, "<"},         {"22:00", 0, 5, "<"},
    {"22:00", 0, 0, ">"},          {"22:00", 1, 1, ">"},         {"22:00", 4, 4, ">"},
    {"22:00", 5, 5, ">"},          {"22:00", 1, 4, ">"},         {"22:00", 0, 5, ">>"},
    {"22:00", 0, 5, "^", "12:34"}, {"22:00", 0, 5, "^", "1234"}, {"22:00", 0, 5, "^", "8:30"},
    {"22:00", 0, 5, "^", " 8:30"}, {"22:00", 0, 0, "^", "7"},    {"22:00", 3, 3, "^", "456"},
    {"22:00", 0, 5, "^", "ab"},    {"22:00", 4, 1, "3"},
};

TEST(TimeFieldAgreement, TheQtFieldTakesEachKeyAsEditTimeFieldDoes) {
  test::TempDir dir;
  test::RecordingForm form(TForm3::Options{dir.path(), dir.file("Mirevo")});
  QLineEdit* field = form.MaskEdit1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" [" + std::to_string(c.start) + "," +
                 std::to_string(c.end) + "] " + c.keys + " " + c.paste);
    field->setText(c.text);
    if (c.start == c.end)
      field->setCursorPosition(c.start);
    else
      field->setSelection(c.start, c.end - c.start);
    int qtRefusals = 0;
    const auto connection =
        QObject::connect(field, &QLineEdit::inputRejected, [&] { ++qtRefusals; });

    TimeFieldState state{c.text, c.start, c.end};
    int refusals = 0;
    for (const char* k = c.keys; *k; ++k) {
      TimeFieldKey key{TimeFieldKey::Character, std::string(1, *k)};
      if (*k == '<') {
        QTest::keyClick(field, Qt::Key_Backspace);
        key = {TimeFieldKey::Backspace, ""};
      } else if (*k == '>') {
        QTest::keyClick(field, Qt::Key_Delete);
        key = {TimeFieldKey::Delete, ""};
      } else if (*k == '^') {
        QApplication::clipboard()->setText(c.paste);
        field->paste();
        key = TimeFieldKey::Pasted(c.paste);
      } else {
        QTest::keyClicks(field, QString(QChar(*k)));
      }
      const TimeFieldEdit edit = EditTimeField(state, key);
      state = edit.state;
      refusals += edit.beep ? 1 : 0;
    }
    QObject::disconnect(connection);
    EXPECT_EQ(field->displayText().toStdString(), state.text);
    EXPECT_EQ(field->cursorPosition(), state.selectionStart);
    EXPECT_FALSE(field->hasSelectedText());
    EXPECT_EQ(qtRefusals, refusals);
  }
}

}  // namespace
}  // namespace mirevo
