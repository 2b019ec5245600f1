#pragma once

#include <array>
#include <string_view>

namespace mirevo::design {

// The main window's design, as every window of the program lays it out and draws it: sizes
// in pixels at 96 dots per inch, left and top relative to the client area. Both windows read
// their captions, fonts, colours, pictures and tab order here and decide none of them.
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
// The time field's text while it holds no time of day.
inline constexpr Color kInvalidTimeColor{200, 0, 0};
// The status line and the last-backup labels while no backup was made for seven days.
inline constexpr Color kAlertColor{200, 0, 0};

// The window's typeface: Segoe UI where it exists; elsewhere a face of close metrics.
inline constexpr std::array<const char*, 3> kFontFaces{"Segoe UI", "Liberation Sans", "Arial"};
struct Font {
  int pixelSize;  // the character height in design pixels
  bool bold;
};
inline constexpr Font kWindowFont{11, false};
inline constexpr Font kBoldFont{11, true};
inline constexpr Font kCompanyFont{16, true};
inline constexpr Font kStatusFont{13, true};

struct Rect {
  int left, top, width, height;
};

// The buttons' pictures, described once and drawn by each window from this description: a
// list of shapes on a square grid of `grid` design pixels. A colour with red < 0 is none (no
// pen, or no fill).
struct Shape {
  enum Kind { Ellipse, Rectangle, Polygon, Line, Arc } kind;
  // Ellipse, Rectangle, Arc: the bounding box (left, top, width, height) in points 0-3.
  // Polygon: points[0..count). Line: from points[0] to points[1].
  // Arc: startDegrees and spanDegrees counter-clockwise from three o'clock.
  std::array<double, 14> points;
  int count;
  Color pen;
  int penWidth;
  Color brush;
  double startDegrees = 0;
  double spanDegrees = 0;
};
inline constexpr Color kNone{-1, -1, -1};

struct Picture {
  int grid;  // the picture's side in design pixels
  std::array<Shape, 6> shapes;
  int count;
};

// A cloud with an upward arrow (BitBtn1).
inline constexpr Picture kCloudPicture{
    24,
    {{
        {Shape::Ellipse, {2, 9, 10, 10}, 0, kNone, 0, {90, 150, 220}},
        {Shape::Ellipse, {7, 4, 12, 12}, 0, kNone, 0, {90, 150, 220}},
        {Shape::Ellipse, {12, 9, 10, 10}, 0, kNone, 0, {90, 150, 220}},
        {Shape::Rectangle, {7, 13, 10, 6}, 0, kNone, 0, {90, 150, 220}},
        {Shape::Polygon,
         {12, 7, 16.5, 12, 13.5, 12, 13.5, 17, 10.5, 17, 10.5, 12, 7.5, 12},
         7,
         kNone,
         0,
         {255, 255, 255}},
    }},
    5};

// A diskette (BitBtn2).
inline constexpr Picture kDiskettePicture{
    24,
    {{
        {Shape::Rectangle, {3, 3, 18, 18}, 0, {20, 40, 90}, 1, {40, 80, 160}},
        {Shape::Rectangle, {7, 3, 10, 6}, 0, {20, 40, 90}, 1, {220, 220, 220}},
        {Shape::Rectangle, {6, 13, 12, 8}, 0, {20, 40, 90}, 1, {255, 255, 255}},
    }},
    3};

// A globe with two green arrows round it (BitBtn3).
inline constexpr Picture kGlobePicture{
    16,
    {{
        {Shape::Ellipse, {1.5, 1.5, 13, 13}, 0, {20, 70, 140}, 1, {80, 150, 230}},
        {Shape::Line, {1.5, 8, 14.5, 8}, 2, {20, 70, 140}, 1, kNone},
        {Shape::Ellipse, {5, 1.5, 6, 13}, 0, {20, 70, 140}, 1, kNone},
        {Shape::Arc, {0.5, 0.5, 15, 15}, 0, {30, 160, 60}, 2, kNone, 30, 60},
        {Shape::Arc, {0.5, 0.5, 15, 15}, 0, {30, 160, 60}, 2, kNone, 210, 60},
    }},
    5};

// What kind of control stands at a place of the design.
enum class Kind { Label, TimeField, CheckBox, Button, Grid, List, ProgressBar, Frame };

// The controls, in the design's tab order (labels, which take no focus, after them). The
// activity log list comes before its frame, which takes no focus and lies beneath it.
struct Control {
  const char* name;
  Kind kind;
  Rect rect;
  const char* caption;  // the text it shows at first
  Font font = kWindowFont;
  const Picture* picture = nullptr;  // a button's picture
  bool sizesToText = false;          // a label that takes the size of its text
  bool hidden = false;               // never shown
};
inline constexpr std::array<Control, 17> kControls{{
    {"MaskEdit1", Kind::TimeField, {648, 16, 41, 21}, "  :  "},
    {"CheckBox1", Kind::CheckBox, {736, 8, 97, 17}, "Ativar backup", kBoldFont},
    {"BitBtn1", Kind::Button, {320, 288, 537, 41}, "Forçar Backup", kWindowFont, &kCloudPicture},
    {"BitBtn2", Kind::Button, {984, 8, 35, 33}, "", kWindowFont, &kDiskettePicture},
    {"DBGrid1", Kind::Grid, {320, 48, 705, 193}, ""},
    // The store's listings, never shown.
    {"ListBox1", Kind::List, {40, 208, 225, 113}, "", kWindowFont, nullptr, false, true},
    {"ProgressBar1", Kind::ProgressBar, {320, 248, 705, 25}, ""},
    {"BitBtn3", Kind::Button, {864, 288, 161, 41}, "Atualizar", kWindowFont, &kGlobePicture},
    {"CheckBox2", Kind::CheckBox, {736, 24, 217, 17}, "Alerta backup não realizado em 7 dias"},
    {"ListBox2", Kind::List, {8 + 2, 40 + 15, 301, 272}, ""},  // fills GroupBox1
    {"GroupBox1", Kind::Frame, {8, 40, 305, 289}, "Arquivo Log"},
    {"Label2", Kind::Label, {8, 8, 50, 21}, "Label2", kCompanyFont, nullptr, true},
    {"Label6", Kind::Label, {320, 8, 126, 13}, "Último backup realizado", kBoldFont, nullptr, true},
    {"Label4", Kind::Label, {320, 24, 24, 13}, "Data", kWindowFont, nullptr, true},
    {"Label5", Kind::Label, {384, 24, 25, 13}, "Hora", kWindowFont, nullptr, true},
    {"Label1", Kind::Label, {560, 24, 66, 13}, "Hora backup", kBoldFont, nullptr, true},
    {"Label3", Kind::Label, {320, 272, 50, 17}, "Status...", kStatusFont, nullptr, true},
}};

// The control of a design name; nullptr for a name that the design does not hold.
constexpr const Control* Find(std::string_view name) {
  for (const Control& c : kControls)
    if (name == c.name) return &c;
  return nullptr;
}

// The control in whose frame a control lies (ListBox2 in GroupBox1); nullptr for the window.
constexpr const Control* FrameOf(std::string_view name) {
  return name == "ListBox2" ? Find("GroupBox1") : nullptr;
}

// The colour of a label's text; nullptr for the system's. `alertMarked`: the seven-day
// alert marks the control now (ShownIndicators::alertMarks).
constexpr const Color* TextColor(std::string_view name, bool alertMarked = false) {
  if (alertMarked) return &kAlertColor;
  if (name == "Label6") return &kHeadingColor;
  if (name == "Label3") return &kStatusColor;
  return nullptr;
}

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
inline constexpr int kGridRowHeight = 18;
inline constexpr int kLogLineHeight = 13;

}  // namespace mirevo::design
