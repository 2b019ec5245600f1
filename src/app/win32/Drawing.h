#pragma once

// Drawing helpers of the Win32 window: owners of GDI objects, and the design's pictures
// drawn with GDI. Only the Windows files of src/app include this.
#include <windows.h>

#include <functional>

#include "frontend/Design.h"

namespace mirevo::win32 {

// Owns a pen, a brush, a font or a bitmap.
struct GdiObject {
  HGDIOBJ handle = nullptr;
  GdiObject() = default;
  explicit GdiObject(HGDIOBJ h) : handle(h) {}
  ~GdiObject() {
    if (handle) ::DeleteObject(handle);
  }
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
};

// Owns an icon.
struct Icon {
  HICON handle = nullptr;
  explicit Icon(HICON h) : handle(h) {}
  ~Icon() {
    if (handle) ::DestroyIcon(handle);
  }
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
};

inline COLORREF Rgb(design::Color c) {
  return RGB(static_cast<BYTE>(c.red), static_cast<BYTE>(c.green), static_cast<BYTE>(c.blue));
}

// Draws with a pen and a brush of the given colours (red < 0: none).
void WithColors(HDC dc, design::Color pen, int penWidth, design::Color brush,
                const std::function<void()>& draw);

// A picture of the design, drawn on a square of `size` pixels with a transparent ground.
HICON DrawPicture(const design::Picture& picture, int size);

}  // namespace mirevo::win32
