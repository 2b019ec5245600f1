#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "frontend/Design.h"
#include "frontend/WindowRules.h"

namespace mirevo {
namespace {

TEST(ShownIndicators, OnlyAChangeReachesTheScreenAndTheBarIsHeldToItsRange) {
  ShownIndicators shown;
  EXPECT_EQ(shown.status("Status..."), std::nullopt);  // the design's caption is shown
  EXPECT_EQ(shown.status("Enviando..."), "Enviando...");
  EXPECT_EQ(shown.status("Enviando..."), std::nullopt);
  EXPECT_EQ(shown.status(""), "");
  EXPECT_EQ(shown.status("Status..."), "Status...");

  struct Step {
    int percent;
    std::optional<int> shown;
  } steps[] = {{0, std::nullopt}, {1, 1},     {1, std::nullopt},
               {100, 100},        {150, 100}, {150, std::nullopt},
               {-5, 0},           {0, 0},     {0, std::nullopt}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.percent);
    EXPECT_EQ(shown.progress(s.percent), s.shown);
  }
}

// A transfer's reports come from the worker while the window's thread may set the status
// too: each change is shown once, whoever reports it.
TEST(ShownIndicators, EachChangeIsShownOnceAcrossThreads) {
  ShownIndicators shown;
  std::atomic<int> shownCount{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (shown.status("Enviando " + std::to_string(i / 10))) ++shownCount;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_GE(shownCount.load(), 100);
  EXPECT_EQ(shown.status("Enviando 99"), std::nullopt);
}

// The seven-day alert takes the status line in its colour and marks the last-backup labels;
// the next status is in the line's own colour while the labels stay marked; taking the alert
// away leaves no stale notice in the line.
TEST(ShownIndicators, TheAlertMarksTheStatusLineUntilTheNextStatusAndTheLabelsUntilItGoes) {
  ShownIndicators shown;
  const std::string notice = "Atenção: nenhum backup realizado com sucesso nos últimos 7 dias!";
  auto marks = [&] {
    std::string m;
    for (const char* name : {"Label3", "Label4", "Label5", "Label6", "Label2"})
      m += shown.alertMarks(name) ? '1' : '0';
    return m;
  };
  EXPECT_EQ(shown.alert(""), std::nullopt);  // nothing to take away
  EXPECT_EQ(marks(), "00000");

  EXPECT_EQ(shown.alert(notice), notice);
  EXPECT_EQ(marks(), "11100");
  EXPECT_EQ(shown.alert(notice), std::nullopt);  // shown already
  EXPECT_EQ(shown.status(notice), std::nullopt);
  EXPECT_EQ(marks(), "11100");

  EXPECT_EQ(shown.status("Iniciando backup local..."), "Iniciando backup local...");
  EXPECT_EQ(marks(), "01100");
  // Taken away while another status shows: that status stays.
  EXPECT_EQ(shown.alert(""), std::nullopt);
  EXPECT_EQ(marks(), "00000");

  // Taken away while the line still shows it: the design's caption takes its place.
  EXPECT_EQ(shown.alert(notice), notice);
  EXPECT_EQ(shown.alert(""), "Status...");
  EXPECT_EQ(marks(), "00000");
  EXPECT_EQ(shown.status("Status..."), std::nullopt);
  // A status that is the notice's text again, after another, is shown in the line's colour.
  EXPECT_EQ(shown.status(notice), notice);
  EXPECT_EQ(marks(), "00000");
  EXPECT_EQ(shown.alert(notice), std::nullopt);
  EXPECT_EQ(marks(), "11100");

  // Each marked control in the alert's colour, the others in their own.
  EXPECT_EQ(design::TextColor("Label4", true), &design::kAlertColor);
  EXPECT_EQ(design::TextColor("Label3", true), &design::kAlertColor);
  EXPECT_EQ(design::TextColor("Label3", false), &design::kStatusColor);
  EXPECT_EQ(design::TextColor("Label4", false), nullptr);
}

TEST(TimeFieldEditing, TheEndOfAnEditLaysOutTheTextOnce) {
  struct Case {
    const char* field;
    std::optional<std::string> shown;
  } cases[] = {
      {"8 :30", " 8:30"},      {" 8:30", std::nullopt}, {"22:00", std::nullopt},
      {"  :  ", std::nullopt}, {"2 :0 ", " 2:0 "},      {"", "  :  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    TimeFieldEditing edit;
    edit.typed();
    EXPECT_TRUE(edit.editing());
    EXPECT_EQ(edit.end(c.field), c.shown);
    EXPECT_FALSE(edit.editing());
  }
  TimeFieldEditing edit;
  edit.typed();
  edit.set();
  EXPECT_FALSE(edit.editing());
}

TEST(WindowRules, TheButtonsHeldDuringAnOperationAreTheDesignsButtons) {
  for (const char* name : kButtonsIdleOnly) {
    SCOPED_TRACE(name);
    const design::Control* control = design::Find(name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->kind, design::Kind::Button);
  }
  // Every button of the design touches the connection or the files.
  for (const design::Control& c : design::kControls) {
    if (c.kind != design::Kind::Button) continue;
    EXPECT_NE(std::find_if(kButtonsIdleOnly.begin(), kButtonsIdleOnly.end(),
                           [&](const char* n) { return std::string_view(n) == c.name; }),
              kButtonsIdleOnly.end())
        << c.name;
  }
}

}  // namespace
}  // namespace mirevo
