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
