#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "frontend/Design.h"

namespace mirevo {
namespace {

using design::Control;
using design::Kind;
using design::Rect;

// The rows and columns two places share; the design lets neighbours share one row (the
// check boxes, the status line over the backup button), as the form it comes from does.
bool Overlap(const Rect& a, const Rect& b) {
  const int columns = std::min(a.left + a.width, b.left + b.width) - std::max(a.left, b.left);
  const int rows = std::min(a.top + a.height, b.top + b.height) - std::max(a.top, b.top);
  return columns > 1 && rows > 1;
}
bool Inside(const Rect& inner, const Rect& outer) {
  return inner.left >= outer.left && inner.top >= outer.top &&
         inner.left + inner.width <= outer.left + outer.width &&
         inner.top + inner.height <= outer.top + outer.height;
}

// The design as the operator sees it: every control within the window, none over another
// (but a list in its frame), every name once.
TEST(Design, ControlsLieInTheWindowAndNoneCoversAnother) {
  const Rect client{0, 0, design::kClientWidth, design::kClientHeight};
  std::set<std::string> names;
  for (const Control& c : design::kControls) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names.insert(c.name).second) << "named twice";
    EXPECT_GT(c.rect.width, 0);
    EXPECT_GT(c.rect.height, 0);
    EXPECT_TRUE(Inside(c.rect, client));
    if (const Control* frame = design::FrameOf(c.name)) {
      EXPECT_TRUE(Inside(c.rect, frame->rect)) << "outside its frame " << frame->name;
    }
  }
  for (const Control& a : design::kControls)
    for (const Control& b : design::kControls) {
      if (&a == &b || a.hidden || b.hidden) continue;
      if (design::FrameOf(a.name) == &b || design::FrameOf(b.name) == &a) continue;
      EXPECT_FALSE(Overlap(a.rect, b.rect)) << a.name << " over " << b.name;
    }
}

// The Tab key's order is the list's: controls that take the focus come first, in the
// design's order; labels and the frame, which take none, after them.
TEST(Design, TheTabOrderIsTheListsAndLabelsComeLast) {
  bool pastFocusable = false;
  for (const Control& c : design::kControls) {
    const bool focusable = c.kind != Kind::Label && c.kind != Kind::Frame;
    if (!focusable) pastFocusable = true;
    EXPECT_FALSE(focusable && pastFocusable) << c.name << " after a control without focus";
  }
  // The first control to take the focus is the time field, the first button the backup's.
  EXPECT_STREQ(design::kControls.front().name, "MaskEdit1");
  for (const Control& c : design::kControls)
    if (c.kind == Kind::Button) {
      EXPECT_STREQ(c.name, "BitBtn1");
      break;
    }
}

// Each picture's shapes lie on its grid, so both windows draw the whole picture at any size.
TEST(Design, ThePicturesLieOnTheirGrids) {
  int buttonsWithPictures = 0;
  for (const Control& c : design::kControls) {
    if (!c.picture) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kind, Kind::Button);
    ++buttonsWithPictures;
    const design::Picture& p = *c.picture;
    ASSERT_GT(p.count, 0);
    ASSERT_LE(p.count, static_cast<int>(p.shapes.size()));
    EXPECT_LE(p.grid, c.rect.height) << "taller than its button";
    for (int s = 0; s < p.count; ++s) {
      const design::Shape& shape = p.shapes[static_cast<std::size_t>(s)];
      SCOPED_TRACE(s);
      EXPECT_TRUE(shape.pen.red >= 0 || shape.brush.red >= 0) << "draws nothing";
      if (shape.kind == design::Shape::Polygon || shape.kind == design::Shape::Line) {
        const int points = shape.kind == design::Shape::Line ? 2 : shape.count;
        ASSERT_LE(points * 2, static_cast<int>(shape.points.size()));
        for (int i = 0; i < points * 2; ++i) {
          EXPECT_GE(shape.points[static_cast<std::size_t>(i)], 0);
          EXPECT_LE(shape.points[static_cast<std::size_t>(i)], p.grid);
        }
      } else {
        EXPECT_GE(shape.points[0], 0);
        EXPECT_GE(shape.points[1], 0);
        EXPECT_LE(shape.points[0] + shape.points[2], p.grid);
        EXPECT_LE(shape.points[1] + shape.points[3], p.grid);
      }
    }
  }
  EXPECT_EQ(buttonsWithPictures, 3);
}

// The colours a window draws with are colours.
TEST(Design, ColoursAndFontsAreInRange) {
  for (const design::Color& c :
       {design::kHeadingColor, design::kStatusColor, design::kInvalidTimeColor})
    for (int v : {c.red, c.green, c.blue}) {
      EXPECT_GE(v, 0);
      EXPECT_LE(v, 255);
    }
  for (const Control& c : design::kControls) {
    EXPECT_GT(c.font.pixelSize, 0) << c.name;
    EXPECT_LE(c.font.pixelSize, c.rect.height + 4) << c.name;  // the text fits its place
  }
  EXPECT_EQ(design::TextColor("Label3"), &design::kStatusColor);
  EXPECT_EQ(design::TextColor("BitBtn1"), nullptr);
}

}  // namespace
}  // namespace mirevo
