#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "offsite/Retention.h"

namespace mirevo {

// gtest's text of a row in a failure message.
void PrintTo(const RecordedCopy& copy, std::ostream* out) {
  *out << copy.codigo << " " << copy.arquivo;
}

namespace {

using Copies = std::vector<RecordedCopy>;

// The copies of the codes given, named after them.
Copies Codes(std::initializer_list<std::int64_t> codes) {
  Copies copies;
  for (const std::int64_t code : codes)
    copies.push_back(RecordedCopy{code, "BD_" + std::to_string(code) + ".zip"});
  return copies;
}

// The five newest stay, whatever order the rows come in; the older ones go, newest first
// (the order in which the pass deletes them).
TEST(RetentionChoice, KeepsTheFiveNewestAndRetiresTheRestNewestFirst) {
  struct Case {
    const char* name;
    Copies recorded;
    Copies retired;
  };
  const Case cases[] = {
      {"None", {}, {}},
      {"One", Codes({1}), {}},
      {"Five", Codes({5, 4, 3, 2, 1}), {}},
      {"Six", Codes({6, 5, 4, 3, 2, 1}), Codes({1})},
      {"SevenNewestFirst", Codes({7, 6, 5, 4, 3, 2, 1}), Codes({2, 1})},
      {"SevenOldestFirst", Codes({1, 2, 3, 4, 5, 6, 7}), Codes({2, 1})},
      {"Shuffled", Codes({3, 9, 1, 7, 12, 5, 8, 2}), Codes({3, 2, 1})},
      // Codes with gaps (retired and failed rows between them) and beyond 32 bits.
      {"Gaps", Codes({4294967301, 40, 4294967296, 120, 7, 900}), Codes({7})},
  };
  for (const Case& c : cases) EXPECT_EQ(CopiesToRetire(c.recorded), c.retired) << c.name;
}

TEST(RetentionChoice, TheRowsNameTheirOwnCopies) {
  // Two rows may record the same name (two runs in one second): each row is handled.
  Copies recorded = Codes({1, 2, 3, 4, 5, 6, 7});
  recorded[0].arquivo = recorded[1].arquivo = "BD_2024_03_05_021500.zip";
  EXPECT_EQ(CopiesToRetire(recorded),
            (Copies{{2, "BD_2024_03_05_021500.zip"}, {1, "BD_2024_03_05_021500.zip"}}));
  EXPECT_EQ(CopiesToRetire(Codes({3, 2, 1}), 2), Codes({1}));
  EXPECT_EQ(CopiesToRetire(Codes({3, 2, 1}), 0), Codes({3, 2, 1}));
}

}  // namespace
}  // namespace mirevo
