#pragma once

// The window's sizes, fonts and pictures at one DPI: the one place where the design's
// 96-DPI figures become the window's pixels. Only the Windows files of src/app include this.
#include <windows.h>

#include <memory>
#include <vector>

#include "app/win32/Drawing.h"
#include "frontend/Design.h"

namespace mirevo::win32 {

struct DpiScale {
  unsigned dpi = 96;
  int operator()(int designPixels) const {
    return ::MulDiv(designPixels, static_cast<int>(dpi), 96);
  }
};

// The design's fonts and pictures, made for one DPI and freed together.
class DpiResources {
 public:
  explicit DpiResources(unsigned dpi);
  DpiResources(const DpiResources&) = delete;
  DpiResources& operator=(const DpiResources&) = delete;

  const DpiScale& scale() const { return scale_; }
  HFONT font(design::Font font) const;
  HICON picture(const design::Picture& picture) const;

 private:
  struct MadeFont {
    design::Font font;
    std::unique_ptr<GdiObject> object;
  };
  struct MadePicture {
    const design::Picture* picture;
    std::unique_ptr<Icon> icon;
  };
  DpiScale scale_;
  mutable std::vector<MadeFont> fonts_;
  mutable std::vector<MadePicture> pictures_;
};

}  // namespace mirevo::win32
