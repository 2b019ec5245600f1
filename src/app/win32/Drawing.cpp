/*
 * Draws the design's vector pictures into icons with GDI. DrawPicture converts each shape's design
 * coordinates to pixels and draws the shape inside WithColors, which selects a pen and a brush for
 * the callback and then restores the previous ones. MakeIcon supplies the device context and
 * paints a magenta ground first. Afterwards it builds a monochrome mask from that ground, so the
 * ground becomes transparent in the icon.
 */
#include "app/win32/Drawing.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace mirevo::win32 {

namespace {

// A picture drawn on a magenta ground that becomes transparent, as the design's bitmaps
// are. `draw` works on a square of `size` pixels.
HICON MakeIcon(int size, const std::function<void(HDC)>& draw) {
  HDC screen = ::GetDC(nullptr);
  HDC dc = ::CreateCompatibleDC(screen);
  HDC maskDc = ::CreateCompatibleDC(screen);
  HBITMAP color = ::CreateCompatibleBitmap(screen, size, size);
  HBITMAP mask = ::CreateBitmap(size, size, 1, 1, nullptr);
  ::ReleaseDC(nullptr, screen);
  HGDIOBJ oldColor = ::SelectObject(dc, color);
  HGDIOBJ oldMask = ::SelectObject(maskDc, mask);

  const COLORREF magenta = RGB(255, 0, 255);
  RECT all{0, 0, size, size};
  HBRUSH ground = ::CreateSolidBrush(magenta);
  ::FillRect(dc, &all, ground);
  ::DeleteObject(ground);
  // Any pixel that draw leaves magenta, including one it paints magenta itself, counts as ground
  // when the mask is made below.
  draw(dc);
  // The mask: white where the ground shows; then the ground turns black in the picture.
  ::SetBkColor(dc, magenta);
  ::BitBlt(maskDc, 0, 0, size, size, dc, 0, 0, SRCCOPY);
  ::SetBkColor(dc, RGB(255, 255, 255));
  ::SetTextColor(dc, RGB(0, 0, 0));
  ::BitBlt(dc, 0, 0, size, size, maskDc, 0, 0, 0x00220326);  // DSna: picture AND NOT mask

  ::SelectObject(dc, oldColor);
  ::SelectObject(maskDc, oldMask);
  ::DeleteDC(dc);
  ::DeleteDC(maskDc);
  // The colour and mask bitmaps are handed to CreateIconIndirect, which copies them into the icon,
  // so both bitmaps are deleted right after.
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(color);
  ::DeleteObject(mask);
  return icon;
}

}  // namespace

void WithColors(HDC dc, design::Color penColor, int penWidth, design::Color brushColor,
                const std::function<void()>& draw) {
  // A negative red component means "none": the stock null pen or brush is selected instead, and
  // because stock objects are not deleted, the deletes at the end skip them.
  const bool noPen = penColor.red < 0;
  const bool noBrush = brushColor.red < 0;
  HPEN pen = noPen ? static_cast<HPEN>(::GetStockObject(NULL_PEN))
                   : ::CreatePen(PS_SOLID, penWidth, Rgb(penColor));
  HBRUSH brush = noBrush ? static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH))
                         : ::CreateSolidBrush(Rgb(brushColor));
  HGDIOBJ oldPen = ::SelectObject(dc, pen);
  HGDIOBJ oldBrush = ::SelectObject(dc, brush);
  draw();
  ::SelectObject(dc, oldPen);
  ::SelectObject(dc, oldBrush);
  if (!noPen) ::DeleteObject(pen);
  if (!noBrush) ::DeleteObject(brush);
}

HICON DrawPicture(const design::Picture& picture, int size) {
  return MakeIcon(size, [&](HDC dc) {
    // Design units to pixels of the picture.
    auto u = [&](double v) { return static_cast<int>(std::lround(v * size / picture.grid)); };
    for (int i = 0; i < picture.count; ++i) {
      const design::Shape& s = picture.shapes[static_cast<std::size_t>(i)];
      // A pen width that rounds to 0 is raised to 1, so that thin strokes still appear at small
      // sizes.
      const int penWidth = std::max(1, u(s.penWidth));
      const int left = u(s.points[0]);
      const int top = u(s.points[1]);
      // For box shapes, points holds left, top, width and height. Each right and bottom edge is
      // rounded from the summed design value, not from a rounded width.
      const int right = u(s.points[0] + s.points[2]);
      const int bottom = u(s.points[1] + s.points[3]);
      WithColors(dc, s.pen, penWidth, s.brush, [&] {
        switch (s.kind) {
          case design::Shape::Ellipse:
            ::Ellipse(dc, left, top, right, bottom);
            break;
          case design::Shape::Rectangle:
            ::Rectangle(dc, left, top, right, bottom);
            break;
          case design::Shape::Polygon: {
            std::vector<POINT> points;
            // For a polygon, points holds s.count x,y pairs in sequence.
            for (int k = 0; k < s.count; ++k)
              points.push_back({u(s.points[static_cast<std::size_t>(2 * k)]),
                                u(s.points[static_cast<std::size_t>(2 * k + 1)])});
            ::Polygon(dc, points.data(), static_cast<int>(points.size()));
            break;
          }
          // For a line, points holds the two end points x1, y1, x2, y2 instead of a box.
          case design::Shape::Line:
            ::MoveToEx(dc, u(s.points[0]), u(s.points[1]), nullptr);
            ::LineTo(dc, u(s.points[2]), u(s.points[3]));
            break;
          case design::Shape::Arc: {
            // Counter-clockwise (GDI's default direction) between two radials.
            const double cx = s.points[0] + s.points[2] / 2;
            const double cy = s.points[1] + s.points[3] / 2;
            const double pi = 3.14159265358979323846;
            auto radial = [&](double degrees) {
              const double a = degrees * pi / 180;
              return POINT{u(cx + s.points[2] * std::cos(a)), u(cy - s.points[3] * std::sin(a))};
            };
            const POINT from = radial(s.startDegrees);
            const POINT to = radial(s.startDegrees + s.spanDegrees);
            ::Arc(dc, left, top, right, bottom, from.x, from.y, to.x, to.y);
            break;
          }
        }
      });
    }
  });
}

}  // namespace mirevo::win32
