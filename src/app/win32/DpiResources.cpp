/*
 * Creates and caches the fonts and picture icons for one DPI, scaling design sizes with the stored
 * DpiScale. Each one is made on its first request and kept until the DpiResources is destroyed.
 */
#include "app/win32/DpiResources.h"

#include <cwchar>

#include "platform/TextWin32.h"

namespace mirevo::win32 {

DpiResources::DpiResources(unsigned dpi) : scale_{dpi} {}

HFONT DpiResources::font(design::Font font) const {
  // A cached font is reused when both pixel size and bold match; the cache is a list searched in
  // order.
  for (const MadeFont& made : fonts_)
    if (made.font.pixelSize == font.pixelSize && made.font.bold == font.bold)
      return static_cast<HFONT>(made.object->handle);
  // The design's first face (the system's own) at a character height in design pixels.
  LOGFONTW logFont{};
  // A negative height asks GDI for the character height rather than the cell height; at 144 DPI a
  // 12-pixel design font gets -18.
  logFont.lfHeight = -scale_(font.pixelSize);
  logFont.lfWeight = font.bold ? FW_BOLD : FW_NORMAL;
  logFont.lfCharSet = DEFAULT_CHARSET;
  logFont.lfQuality = CLEARTYPE_QUALITY;
  std::wcsncpy(logFont.lfFaceName, Wide(design::kFontFaces[0]).c_str(), LF_FACESIZE - 1);
  fonts_.push_back({font, std::make_unique<GdiObject>(::CreateFontIndirectW(&logFont))});
  return static_cast<HFONT>(fonts_.back().object->handle);
}

HICON DpiResources::picture(const design::Picture& picture) const {
  // Pictures are keyed by address, so the same picture object always returns the same icon.
  for (const MadePicture& made : pictures_)
    if (made.picture == &picture) return made.icon->handle;
  pictures_.push_back(
      {&picture, std::make_unique<Icon>(DrawPicture(picture, scale_(picture.grid)))});
  return pictures_.back().icon->handle;
}

}  // namespace mirevo::win32
