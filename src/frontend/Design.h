#pragma once

#include <array>

namespace mirevo::design {

// The main window's design, as every window of the program lays it out: sizes in pixels at
// 96 dots per inch, left and top relative to the client area.
inline constexpr int kClientWidth = 1033;
inline constexpr int kClientHeight = 335;
inline constexpr const char* kInitialCaption = "Sistema de backup";

struct Color {
  int red, green, blue;
};
// Label6's blue-violet, and Label3's hot-track colour as the system's standard scheme has it
// (some systems' own value is too pale to read on the button face).
inline constexpr Color kHeadingColor{138, 43, 226};
inline constexpr Color kStatusColor{0, 102, 204};

struct Rect {
  int left, top, width, height;
};

// The controls, in the design's tab order (labels, which take no focus, after them). The
// activity log list comes before its frame, which takes no focus and lies beneath it.
struct Control {
  const char* name;
  Rect rect;
};
inline constexpr std::array<Control, 17> kControls{{
    {"MaskEdit1", {648, 16, 41, 21}},
    {"CheckBox1", {736, 8, 97, 17}},
    {"BitBtn1", {320, 288, 537, 41}},
    {"BitBtn2", {984, 8, 35, 33}},
    {"DBGrid1", {320, 48, 705, 193}},
    {"ListBox1", {40, 208, 225, 113}},
    {"ProgressBar1", {320, 248, 705, 25}},
    {"BitBtn3", {864, 288, 161, 41}},
    {"CheckBox2", {736, 24, 217, 17}},
    {"ListBox2", {8 + 2, 40 + 15, 301, 272}},  // fills GroupBox1
    {"GroupBox1", {8, 40, 305, 289}},
    {"Label2", {8, 8, 50, 21}},
    {"Label6", {320, 8, 126, 13}},
    {"Label4", {320, 24, 24, 13}},
    {"Label5", {384, 24, 25, 13}},
    {"Label1", {560, 24, 66, 13}},
    {"Label3", {320, 272, 50, 17}},
}};

// The history grid's columns: title and width (the first is set by the start-up sequence).
struct GridColumn {
  const char* title;
  int width;
};
inline constexpr std::array<GridColumn, 5> kGridColumns{{
    {"Data/hora", 64},
    {"Computador", 101},
    {"Arquivo", 156},
    {"Mensagem", 234},
    {"Status", 39},
}};
inline constexpr int kRowIndicatorWidth = 12;

}  // namespace mirevo::design
