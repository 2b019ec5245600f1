/*
 * Turns the design's list of controls into Win32 child windows and places them. MadeAs picks a
 * window class and style for each design kind. MakeControl creates the window with the ID that
 * ControlId derives from the control's position in design::kControls, and DesignOf maps that ID
 * back to the design entry. MakeControl also stores the design name as a global atom in a window
 * property and, when the accessibility property service can be created, as the UI Automation
 * AutomationId. Place moves a made control to its scaled design rectangle, or to the measured size
 * of its text.
 */
#include "app/win32/DesignLayout.h"

#include <initguid.h>
// initguid.h first: the accessibility interfaces' identifiers are defined here
#include <oleacc.h>

#include <algorithm>

namespace mirevo::win32 {

namespace {

// UI Automation's AutomationId property, which Direct Annotation can set on a window.
const GUID kAutomationIdProperty = {
    0xc82c0500, 0xb60e, 0x4310, {0xa2, 0x67, 0x30, 0x3c, 0x53, 0x1f, 0x8e, 0xe5}};

// The window class and style of each kind of control.
struct Made {
  const wchar_t* windowClass;
  DWORD style;
};
Made MadeAs(design::Kind kind) {
  switch (kind) {
    case design::Kind::TimeField:
      return {WC_EDITW, WS_TABSTOP | WS_BORDER | ES_LEFT};
    case design::Kind::CheckBox:
      return {WC_BUTTONW, WS_TABSTOP | BS_AUTOCHECKBOX};
    case design::Kind::Button:
      return {WC_BUTTONW, WS_TABSTOP | BS_PUSHBUTTON};
    case design::Kind::Grid:
      return {WC_LISTVIEWW, WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL |
                                LVS_SHOWSELALWAYS | LVS_NOSORTHEADER};
    case design::Kind::List:
      return {WC_LISTBOXW, WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_NOINTEGRALHEIGHT | LBS_NOSEL};
    case design::Kind::ProgressBar:
      return {PROGRESS_CLASSW, 0};
    case design::Kind::Frame:
      return {WC_BUTTONW, BS_GROUPBOX};
    case design::Kind::Label:
      // Label breaks out of the switch to the static text class below; SS_NOPREFIX keeps an
      // ampersand in a caption as plain text.
      break;
  }
  return {WC_STATICW, SS_LEFT | SS_NOPREFIX};
}

}  // namespace

const design::Control* DesignOf(HWND control) {
  // IDs run from kFirstControlId in list order, so ID 1003 maps to index 3. An ID below 1000 or
  // past the end of the list gives an index out of range, and the result is nullptr.
  const int index = ::GetDlgCtrlID(control) - kFirstControlId;
  if (index < 0 || index >= static_cast<int>(design::kControls.size())) return nullptr;
  return &design::kControls[static_cast<std::size_t>(index)];
}

HWND MakeControl(HWND parent, const design::Control& control, const wchar_t* designNameProperty) {
  const Made made = MadeAs(control.kind);
  // The window starts at zero size at the origin, and Place gives it its position and size later.
  // The child's control ID travels in the HMENU argument.
  HWND hwnd =
      ::CreateWindowExW(0, made.windowClass, Wide(control.caption).c_str(),
                        WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | made.style, 0, 0, 0, 0, parent,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(ControlId(control.name))),
                        ::GetModuleHandleW(nullptr), nullptr);
  const std::wstring name = Wide(control.name);
  ::SetPropW(hwnd, designNameProperty,
             reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(::GlobalAddAtomW(name.c_str()))));
  IAccPropServices* annotations = nullptr;
  // When the service cannot be created, the control has no AutomationId; the design name in the
  // window property is set either way.
  if (SUCCEEDED(::CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IAccPropServices, reinterpret_cast<void**>(&annotations)))) {
    annotations->SetHwndPropStr(hwnd, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                kAutomationIdProperty, name.c_str());
    annotations->Release();
  }
  if (control.hidden) ::ShowWindow(hwnd, SW_HIDE);
  return hwnd;
}

void Place(Control& control, const design::Control& design, const DpiScale& scale) {
  const design::Rect& r = design.rect;
  if (!design.sizesToText) {
    control.move(scale(r.left), scale(r.top), scale(r.width), scale(r.height));
    return;
  }
  const std::wstring text = Wide(control.text());
  HDC dc = ::GetDC(control.handle());
  HGDIOBJ old = ::SelectObject(dc, control.font());
  SIZE extent{0, 0};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  ::SelectObject(dc, old);
  ::ReleaseDC(control.handle(), dc);
  // The width is at least 1 pixel, even for empty text. The height is the larger of the text
  // height and the scaled design height, and left and top still come from the design.
  control.move(scale(r.left), scale(r.top), std::max<int>(extent.cx, 1),
               std::max<int>(extent.cy, scale(r.height)));
}

}  // namespace mirevo::win32
