#include "app/TForm3Win32.h"

#include <initguid.h>
// initguid.h first: the accessibility interfaces' identifiers are defined here
#include <oleacc.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "frontend/Design.h"
#include "schedule/Scheduler.h"

namespace mirevo {

using win32::Utf8;
using win32::Wide;

namespace {

// Messages that carry calls to the window's thread: sent (the caller waits) or posted.
constexpr UINT kSentCallMessage = WM_APP + 1;
constexpr UINT kPostedCallMessage = WM_APP + 2;
constexpr UINT_PTR kTimer1 = 1;
constexpr UINT_PTR kTimeFieldSubclass = 1;

// UI Automation's AutomationId property, which Direct Annotation can set on a window.
const GUID kAutomationIdProperty = {
    0xc82c0500, 0xb60e, 0x4310, {0xa2, 0x67, 0x30, 0x3c, 0x53, 0x1f, 0x8e, 0xe5}};

const design::Rect& DesignRect(const char* name) {
  for (const auto& control : design::kControls)
    if (std::strcmp(control.name, name) == 0) return control.rect;
  static const design::Rect none{0, 0, 0, 0};
  return none;
}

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

struct Icon {
  HICON handle = nullptr;
  explicit Icon(HICON h) : handle(h) {}
  ~Icon() {
    if (handle) ::DestroyIcon(handle);
  }
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
};

// A picture drawn on a magenta ground that becomes transparent, as the design's bitmaps
// are. `draw` works on a square of `size` pixels.
HICON MakePicture(int size, const std::function<void(HDC, int)>& draw) {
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
  draw(dc, size);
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
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(color);
  ::DeleteObject(mask);
  return icon;
}

// Draws with a pen and a brush of the given colours (a negative colour: none).
void WithColors(HDC dc, int penColor, int penWidth, int brushColor,
                const std::function<void()>& draw) {
  HPEN pen = penColor < 0 ? static_cast<HPEN>(::GetStockObject(NULL_PEN))
                          : ::CreatePen(PS_SOLID, penWidth, static_cast<COLORREF>(penColor));
  HBRUSH brush = brushColor < 0 ? static_cast<HBRUSH>(::GetStockObject(NULL_BRUSH))
                                : ::CreateSolidBrush(static_cast<COLORREF>(brushColor));
  HGDIOBJ oldPen = ::SelectObject(dc, pen);
  HGDIOBJ oldBrush = ::SelectObject(dc, brush);
  draw();
  ::SelectObject(dc, oldPen);
  ::SelectObject(dc, oldBrush);
  if (penColor >= 0) ::DeleteObject(pen);
  if (brushColor >= 0) ::DeleteObject(brush);
}

// The three pictures: a cloud with an upward arrow, a diskette, a globe with green arrows.
// Coordinates are on the design's grid (24 or 16) and scaled to the picture's size.
HICON CloudPicture(int size) {
  return MakePicture(size, [](HDC dc, int s) {
    auto u = [s](int v) { return ::MulDiv(v, s, 24); };
    WithColors(dc, -1, 0, static_cast<int>(RGB(90, 150, 220)), [&] {
      ::Ellipse(dc, u(2), u(9), u(12), u(19));
      ::Ellipse(dc, u(7), u(4), u(19), u(16));
      ::Ellipse(dc, u(12), u(9), u(22), u(19));
      ::Rectangle(dc, u(7), u(13), u(17), u(19));
    });
    WithColors(dc, -1, 0, static_cast<int>(RGB(255, 255, 255)), [&] {
      const POINT arrow[] = {{u(12), u(7)},  {u(17), u(12)}, {u(14), u(12)}, {u(14), u(17)},
                             {u(10), u(17)}, {u(10), u(12)}, {u(7), u(12)}};
      ::Polygon(dc, arrow, 7);
    });
  });
}

HICON DiskettePicture(int size) {
  return MakePicture(size, [](HDC dc, int s) {
    auto u = [s](int v) { return ::MulDiv(v, s, 24); };
    WithColors(dc, static_cast<int>(RGB(20, 40, 90)), 1, static_cast<int>(RGB(40, 80, 160)),
               [&] { ::Rectangle(dc, u(3), u(3), u(21), u(21)); });
    WithColors(dc, static_cast<int>(RGB(20, 40, 90)), 1, static_cast<int>(RGB(220, 220, 220)),
               [&] { ::Rectangle(dc, u(7), u(3), u(17), u(9)); });
    WithColors(dc, static_cast<int>(RGB(20, 40, 90)), 1, static_cast<int>(RGB(255, 255, 255)),
               [&] { ::Rectangle(dc, u(6), u(13), u(18), u(21)); });
  });
}

HICON GlobePicture(int size) {
  return MakePicture(size, [](HDC dc, int s) {
    auto u = [s](int v) { return ::MulDiv(v, s, 16); };
    WithColors(dc, static_cast<int>(RGB(20, 70, 140)), 1, static_cast<int>(RGB(80, 150, 230)),
               [&] { ::Ellipse(dc, u(1), u(1), u(15), u(15)); });
    WithColors(dc, static_cast<int>(RGB(20, 70, 140)), 1, -1, [&] {
      ::Ellipse(dc, u(5), u(1), u(11), u(15));
      ::MoveToEx(dc, u(1), u(8), nullptr);
      ::LineTo(dc, u(15), u(8));
    });
    WithColors(dc, static_cast<int>(RGB(30, 160, 60)), std::max(1, u(2)), -1, [&] {
      ::Arc(dc, u(0), u(0), u(16), u(16), u(16), u(4), u(8), u(0));
      ::Arc(dc, u(0), u(0), u(16), u(16), u(0), u(12), u(8), u(16));
    });
  });
}

}  // namespace

// Fonts, pictures and brushes, made for one DPI.
struct TForm3::Resources {
  GdiObject windowFont, boldFont, companyFont, statusFont;
  Icon cloud, diskette, globe;

  Resources(unsigned dpi)
      : windowFont(Font(dpi, 11, false)),
        boldFont(Font(dpi, 11, true)),
        companyFont(Font(dpi, 16, true)),
        statusFont(Font(dpi, 13, true)),
        cloud(CloudPicture(::MulDiv(24, static_cast<int>(dpi), 96))),
        diskette(DiskettePicture(::MulDiv(24, static_cast<int>(dpi), 96))),
        globe(GlobePicture(::MulDiv(16, static_cast<int>(dpi), 96))) {}

  // Segoe UI at a character height given in design pixels.
  static HFONT Font(unsigned dpi, int designPixels, bool bold) {
    LOGFONTW font{};
    font.lfHeight = -::MulDiv(designPixels, static_cast<int>(dpi), 96);
    font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = CLEARTYPE_QUALITY;
    std::wcscpy(font.lfFaceName, L"Segoe UI");
    return ::CreateFontIndirectW(&font);
  }
  HFONT font(const GdiObject& f) const { return static_cast<HFONT>(f.handle); }
};

TForm3::TForm3(Options options) {
  windowThread_ = ::GetCurrentThreadId();
  FrontEndHost& host = *this;
  frontEnd_ = std::make_unique<FrontEnd>(*this, host, std::move(options));
  createWindow();
}

TForm3::~TForm3() {
  if (hwnd_) {
    ::KillTimer(hwnd_, kTimer1);
    waitForOperation();
    ::DestroyWindow(hwnd_);
  }
}

// ---- the window and its controls ----

void TForm3::createWindow() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &TForm3::WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kWindowClass;
  windowClass.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  ::RegisterClassExW(&windowClass);

  // The system menu and the close box, no minimise or maximise box; the border resizes.
  // Not WS_CLIPCHILDREN: the group box paints no ground of its own.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
  hwnd_ = ::CreateWindowExW(0, kWindowClass, Wide(design::kInitialCaption).c_str(), style,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                            nullptr, instance, this);
  dpi_ = ::GetDpiForWindow(hwnd_);
  if (dpi_ == 0) dpi_ = 96;
  RECT frame{0, 0, scale(design::kClientWidth), scale(design::kClientHeight)};
  ::AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi_);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  ::SetPropW(hwnd_, kDesignNameProperty,
             reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(::GlobalAddAtomW(L"Form3"))));
  createControls();
  resources_ = std::make_unique<Resources>(dpi_);
  applyResources();
  layout();
  // Timer1 ticks from the window's creation on; ticks reach the scheduler once the
  // start-up sequence has begun.
  ::SetTimer(hwnd_, kTimer1, 300, nullptr);
}

HWND TForm3::createControl(const wchar_t* windowClass, const std::string& text, DWORD style,
                           const char* designName) {
  HWND control = ::CreateWindowExW(0, windowClass, Wide(text).c_str(),
                                   WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style, 0, 0, 0, 0,
                                   hwnd_, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  // The design name, for tests and tools: a window property that any process can read,
  // and UI Automation's AutomationId where the system supports Direct Annotation.
  const std::wstring name = Wide(designName);
  ::SetPropW(control, kDesignNameProperty,
             reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(::GlobalAddAtomW(name.c_str()))));
  IAccPropServices* annotations = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IAccPropServices, reinterpret_cast<void**>(&annotations)))) {
    annotations->SetHwndPropStr(control, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                kAutomationIdProperty, name.c_str());
    annotations->Release();
  }
  return control;
}

void TForm3::createControls() {
  // Created in the design's tab order: the order of the windows is the order of the Tab key.
  MaskEdit1.attach(createControl(WC_EDITW, "  :  ", WS_TABSTOP | WS_BORDER | ES_LEFT, "MaskEdit1"));
  MaskEdit1.setLimitText(5);
  ::SetWindowSubclass(MaskEdit1.handle(), &TForm3::TimeFieldProc, kTimeFieldSubclass,
                      reinterpret_cast<DWORD_PTR>(this));
  CheckBox1.attach(
      createControl(WC_BUTTONW, "Ativar backup", WS_TABSTOP | BS_AUTOCHECKBOX, "CheckBox1"));
  BitBtn1.attach(createControl(WC_BUTTONW, "Forçar Backup", WS_TABSTOP | BS_PUSHBUTTON, "BitBtn1"));
  BitBtn2.attach(createControl(WC_BUTTONW, "", WS_TABSTOP | BS_PUSHBUTTON, "BitBtn2"));
  DBGrid1.attach(createControl(
      WC_LISTVIEWW, "",
      WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER,
      "DBGrid1"));
  // Whole-row selection, column and row lines; titles that do nothing when clicked.
  DBGrid1.setExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  DBGrid1.insertColumn(0, "", scale(design::kRowIndicatorWidth));
  for (std::size_t c = 0; c < design::kGridColumns.size(); ++c)
    DBGrid1.insertColumn(static_cast<int>(c) + 1, design::kGridColumns[c].title,
                         scale(design::kGridColumns[c].width));
  ListBox1.attach(
      createControl(WC_LISTBOXW, "", WS_TABSTOP | WS_BORDER | LBS_NOINTEGRALHEIGHT, "ListBox1"));
  ListBox1.show(false);  // the store's listings, never shown
  ProgressBar1.attach(createControl(PROGRESS_CLASSW, "", 0, "ProgressBar1"));
  ProgressBar1.setRange(0, 100);
  BitBtn3.attach(createControl(WC_BUTTONW, "Atualizar", WS_TABSTOP | BS_PUSHBUTTON, "BitBtn3"));
  CheckBox2.attach(createControl(WC_BUTTONW, "Alerta backup não realizado em 7 dias",
                                 WS_TABSTOP | BS_AUTOCHECKBOX, "CheckBox2"));
  ListBox2.attach(createControl(
      WC_LISTBOXW, "", WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_NOINTEGRALHEIGHT | LBS_NOSEL,
      "ListBox2"));
  GroupBox1.attach(createControl(WC_BUTTONW, "Arquivo Log", BS_GROUPBOX, "GroupBox1"));
  Label2.attach(createControl(WC_STATICW, "Label2", SS_LEFT | SS_NOPREFIX, "Label2"));
  Label6.attach(createControl(WC_STATICW, "Último backup realizado", SS_LEFT, "Label6"));
  Label4.attach(createControl(WC_STATICW, "Data", SS_LEFT | SS_NOPREFIX, "Label4"));
  Label5.attach(createControl(WC_STATICW, "Hora", SS_LEFT | SS_NOPREFIX, "Label5"));
  Label1.attach(createControl(WC_STATICW, "Hora backup", SS_LEFT, "Label1"));
  Label3.attach(createControl(WC_STATICW, "Status...", SS_LEFT | SS_NOPREFIX, "Label3"));
}

int TForm3::scale(int designPixels) const {
  return ::MulDiv(designPixels, static_cast<int>(dpi_), 96);
}

void TForm3::applyResources() {
  const Resources& r = *resources_;
  for (win32::Control* c : std::initializer_list<win32::Control*>{
           &Label4, &Label5, &MaskEdit1, &CheckBox2, &BitBtn1, &BitBtn2, &BitBtn3, &DBGrid1,
           &GroupBox1, &ListBox2, &ListBox1})
    c->setFont(r.font(r.windowFont));
  for (win32::Control* c : std::initializer_list<win32::Control*>{&Label6, &Label1, &CheckBox1})
    c->setFont(r.font(r.boldFont));
  Label2.setFont(r.font(r.companyFont));
  Label3.setFont(r.font(r.statusFont));
  ListBox2.setItemHeight(scale(13));
  BitBtn1.setImage(r.cloud.handle);
  BitBtn2.setImage(r.diskette.handle);
  BitBtn3.setImage(r.globe.handle);
}

void TForm3::layout() {
  struct Placed {
    win32::Control* control;
    const char* name;
  };
  const Placed placed[] = {
      {&MaskEdit1, "MaskEdit1"},
      {&CheckBox1, "CheckBox1"},
      {&BitBtn1, "BitBtn1"},
      {&BitBtn2, "BitBtn2"},
      {&DBGrid1, "DBGrid1"},
      {&ListBox1, "ListBox1"},
      {&ProgressBar1, "ProgressBar1"},
      {&BitBtn3, "BitBtn3"},
      {&CheckBox2, "CheckBox2"},
      {&ListBox2, "ListBox2"},
      {&GroupBox1, "GroupBox1"},
      {&Label4, "Label4"},
      {&Label5, "Label5"},
  };
  for (const Placed& p : placed) {
    const design::Rect& r = DesignRect(p.name);
    p.control->move(scale(r.left), scale(r.top), scale(r.width), scale(r.height));
  }
  // Labels that size to their text, from their design place.
  fitToText(Label2, "Label2");
  fitToText(Label6, "Label6");
  fitToText(Label1, "Label1");
  fitToText(Label3, "Label3");
  fitToText(Label4, "Label4");
  fitToText(Label5, "Label5");
  DBGrid1.setColumnWidth(0, scale(design::kRowIndicatorWidth));
}

void TForm3::fitToText(win32::Label& label, const char* designName) {
  const design::Rect& r = DesignRect(designName);
  const std::wstring text = Wide(label.text());
  HDC dc = ::GetDC(label.handle());
  HGDIOBJ old = ::SelectObject(dc, label.font());
  SIZE extent{0, 0};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  ::SelectObject(dc, old);
  ::ReleaseDC(label.handle(), dc);
  label.move(scale(r.left), scale(r.top), std::max<int>(extent.cx, 1),
             std::max<int>(extent.cy, scale(r.height)));
}

// ---- messages ----

LRESULT CALLBACK TForm3::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<TForm3*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self || !self->hwnd_) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  return self->handleMessage(message, wParam, lParam);
}

LRESULT TForm3::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kSentCallMessage:
      (*reinterpret_cast<std::function<void()>*>(lParam))();
      return 0;
    case kPostedCallMessage: {
      std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(lParam));
      (*call)();
      return 0;
    }
    case WM_TIMER:
      if (wParam == kTimer1) Timer1Timer();
      return 0;
    case WM_COMMAND: {
      const HWND from = reinterpret_cast<HWND>(lParam);
      if (HIWORD(wParam) == BN_CLICKED) {
        if (from == BitBtn1.handle()) BitBtn1Click();
        if (from == BitBtn2.handle()) BitBtn2Click();
        if (from == BitBtn3.handle()) BitBtn3Click();
      }
      // Return in the time field reaches the window as the default button's command.
      if (from == nullptr && LOWORD(wParam) == IDOK && ::GetFocus() == MaskEdit1.handle())
        finishTimeEdit();
      return 0;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->hwndFrom == DBGrid1.handle() && header->code == LVN_ITEMCHANGED) {
        const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
        if ((change->uNewState & LVIS_FOCUSED) != 0) setRowIndicator(change->iItem);
      }
      if (header->hwndFrom == DBGrid1.handle() && header->code == NM_CUSTOMDRAW)
        return drawRowIndicator(*reinterpret_cast<NMLVCUSTOMDRAW*>(lParam));
      return 0;
    }
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      const HWND control = reinterpret_cast<HWND>(lParam);
      ::SetBkMode(dc, TRANSPARENT);
      auto rgb = [](design::Color c) { return RGB(c.red, c.green, c.blue); };
      if (control == Label6.handle()) ::SetTextColor(dc, rgb(design::kHeadingColor));
      if (control == Label3.handle()) ::SetTextColor(dc, rgb(design::kStatusColor));
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CTLCOLOREDIT:
      if (reinterpret_cast<HWND>(lParam) == MaskEdit1.handle() && !timeFieldNotice_.empty()) {
        ::SetTextColor(reinterpret_cast<HDC>(wParam), RGB(200, 0, 0));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wParam);
      // The controls let go of the old fonts and pictures before they are deleted.
      std::unique_ptr<Resources> previous =
          std::exchange(resources_, std::make_unique<Resources>(dpi_));
      applyResources();
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      layout();
      for (std::size_t c = 0; c < design::kGridColumns.size(); ++c)
        DBGrid1.setColumnWidth(static_cast<int>(c) + 1, scale(design::kGridColumns[c].width));
      return 0;
    }
    case WM_CLOSE:
      // During an operation the front end closes the window at its end.
      if (closing_ || frontEnd_->closeRequested()) {
        closing_ = true;
        ::DestroyWindow(hwnd_);
      }
      return 0;
    case WM_DESTROY:
      ::KillTimer(hwnd_, kTimer1);
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wParam, lParam);
}

void TForm3::dispatch(MSG& msg) {
  // The dialog manager gives the window the Tab key between its controls.
  if (hwnd_ && ::IsDialogMessageW(hwnd_, &msg)) return;
  ::TranslateMessage(&msg);
  ::DispatchMessageW(&msg);
}

void TForm3::waitForOperation() {
  MSG msg;
  while (frontEnd_->operationInProgress()) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // The quit message belongs to the loop of run(); it comes again there.
      if (got == 0) ::PostQuitMessage(static_cast<int>(msg.wParam));
      // A window already gone: the operation's end cannot arrive as a message.
      if (!::IsWindow(hwnd_)) return;
      continue;
    }
    dispatch(msg);
  }
}

void TForm3::show(int showCommand) {
  // The window becomes visible once the start-up sequence has ended, normally or not.
  FormShow();
  waitForOperation();
  if (!::IsWindow(hwnd_)) return;
  ::ShowWindow(hwnd_, showCommand);
  ::UpdateWindow(hwnd_);
}

int TForm3::run() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) dispatch(msg);
  hwnd_ = nullptr;
  return static_cast<int>(msg.wParam);
}

// ---- events ----

void TForm3::FormShow() { frontEnd_->FormShow(); }

void TForm3::BitBtn1Click() { frontEnd_->BitBtn1Click(); }

void TForm3::BitBtn2Click() {
  if (frontEnd_->operationInProgress()) return;
  finishTimeEdit();  // what is saved is what the field shows
  frontEnd_->BitBtn2Click();
}

void TForm3::BitBtn3Click() { frontEnd_->BitBtn3Click(); }

void TForm3::Timer1Timer() { frontEnd_->Timer1Timer(timeBeingEdited_); }

// ---- the time field: "HH:MM", a blank for a position without a digit ----

LRESULT CALLBACK TForm3::TimeFieldProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR, DWORD_PTR self) {
  auto* form = reinterpret_cast<TForm3*>(self);
  if (form->MaskEdit1.handle() != hwnd) return ::DefSubclassProc(hwnd, message, wParam, lParam);
  return form->handleTimeFieldMessage(message, wParam, lParam);
}

LRESULT TForm3::handleTimeFieldMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  const HWND field = MaskEdit1.handle();
  switch (message) {
    case WM_CHAR:
      if (wParam == VK_RETURN) {
        finishTimeEdit();
        return 0;
      }
      if (wParam == VK_BACK) {
        clearTimeFieldSelection(true);
        return 0;
      }
      if (wParam >= L'0' && wParam <= L'9') {
        typeInTimeField(static_cast<wchar_t>(wParam));
        return 0;
      }
      if (wParam < L' ' && wParam != 0x16 && wParam != 0x18) break;  // Ctrl+C, Ctrl+A...
      ::MessageBeep(MB_OK);                                          // the field takes digits only
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_DELETE) {
        clearTimeFieldSelection(false);
        return 0;
      }
      break;
    case WM_PASTE:
    case WM_CUT:
    case WM_CLEAR:
      return 0;
    case WM_KILLFOCUS:
      finishTimeEdit();
      break;
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(field, &TForm3::TimeFieldProc, kTimeFieldSubclass);
      break;
    default:
      break;
  }
  return ::DefSubclassProc(field, message, wParam, lParam);
}

void TForm3::typeInTimeField(wchar_t digit) {
  // Laid out only when the edit ends (finishTimeEdit), as the operator may be half-way.
  std::string text = MaskEdit1.text();
  if (text.size() != 5 || text[2] != ':') text = Scheduler::FieldText(text);
  int position = LOWORD(MaskEdit1.selection());
  if (position == 2) position = 3;  // the ":" stays
  if (position >= 5) {
    ::MessageBeep(MB_OK);
    return;
  }
  // A typed digit takes the place of what stood there.
  text[static_cast<std::size_t>(position)] = static_cast<char>(digit);
  MaskEdit1.setText(text);
  ++position;
  if (position == 2) position = 3;
  MaskEdit1.setSelection(position, position);
  timeBeingEdited_ = true;
}

void TForm3::clearTimeFieldSelection(bool backwards) {
  std::string text = MaskEdit1.text();
  if (text.size() != 5 || text[2] != ':') text = Scheduler::FieldText(text);
  const DWORD selection = MaskEdit1.selection();
  int start = LOWORD(selection);
  int end = HIWORD(selection);
  if (start == end) {
    if (backwards) {
      if (start == 0) return;
      --start;
      if (start == 2) --start;
    } else if (start == 2) {
      ++start;
    }
    end = start + 1;
  }
  for (int i = start; i < end && i < 5; ++i)
    if (i != 2) text[static_cast<std::size_t>(i)] = ' ';
  MaskEdit1.setText(text);
  MaskEdit1.setSelection(start, start);
  timeBeingEdited_ = true;
}

void TForm3::finishTimeEdit() {
  // A lone hour digit typed first stands before its blank ("8 :30"); the field shows the
  // hour right-aligned, as it shows a saved one.
  const std::string shown = Scheduler::FieldText(MaskEdit1.text());
  if (MaskEdit1.text() != shown) MaskEdit1.setText(shown);
  timeBeingEdited_ = false;
}

// ---- FrontEndHost ----

template <class F>
auto TForm3::onGui(F&& f) const -> decltype(f()) {
  using R = decltype(f());
  if (::GetCurrentThreadId() == windowThread_ || !hwnd_) return f();
  if constexpr (std::is_void_v<R>) {
    std::function<void()> call = std::forward<F>(f);
    ::SendMessageW(hwnd_, kSentCallMessage, 0, reinterpret_cast<LPARAM>(&call));
  } else {
    R result{};
    std::function<void()> call = [&] { result = f(); };
    ::SendMessageW(hwnd_, kSentCallMessage, 0, reinterpret_cast<LPARAM>(&call));
    return result;
  }
}

void TForm3::post(std::function<void()> call) {
  auto* posted = new std::function<void()>(std::move(call));
  if (!hwnd_ || !::PostMessageW(hwnd_, kPostedCallMessage, 0, reinterpret_cast<LPARAM>(posted)))
    delete posted;  // the window is gone: nobody is left to run it
}

void TForm3::showErrorBox(const std::string& text) {
  onGui([&] {
    ::MessageBoxW(hwnd_, Wide(text).c_str(), Wide(frontEnd_->programTitle()).c_str(),
                  MB_OK | MB_ICONERROR);
  });
}

void TForm3::operationStateChanged(bool running) {
  // While an operation is under way, nothing else may touch the connection or the files.
  BitBtn1.enable(!running);
  BitBtn2.enable(!running);
  BitBtn3.enable(!running);
}

void TForm3::closeNow() {
  closing_ = true;
  ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

bool TForm3::askYesNo(const std::string& text) {
  return onGui([&] {
    return ::MessageBoxW(hwnd_, Wide(text).c_str(), Wide(frontEnd_->programTitle()).c_str(),
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
  });
}

void TForm3::markTimeField(const std::string& notice) {
  timeFieldNotice_ = notice;
  ::InvalidateRect(MaskEdit1.handle(), nullptr, TRUE);
}

// ---- WindowPort ----

void TForm3::setStatus(const std::string& text) {
  // A transfer reports every 32 KiB; the same text again changes nothing on the screen.
  {
    std::lock_guard<std::mutex> lock(shownMutex_);
    if (text == shownStatus_) return;
    shownStatus_ = text;
  }
  onGui([&] {
    Label3.setText(text);
    fitToText(Label3, "Label3");
    ::InvalidateRect(hwnd_, nullptr, TRUE);  // the shorter text leaves no trace
    Label3.repaint();
  });
}

void TForm3::setProgress(int percent) {
  if (shownProgress_.exchange(percent) == percent) return;
  onGui([&] { ProgressBar1.setPos(std::clamp(percent, 0, 100)); });
}

void TForm3::clearLog() {
  onGui([&] { ListBox2.resetContent(); });
}

void TForm3::appendLog(const std::string& line) {
  onGui([&] {
    ListBox2.addString(line);
    ListBox2.repaint();
  });
}

void TForm3::replaceLog(const std::vector<std::string>& lines) {
  onGui([&] {
    ListBox2.resetContent();
    for (const std::string& line : lines) ListBox2.addString(line);
  });
}

void TForm3::setLastBackup(const std::string& date, const std::string& time) {
  onGui([&] {
    Label4.setText(date);
    fitToText(Label4, "Label4");
    Label5.setText(time);
    fitToText(Label5, "Label5");
  });
}

std::string TForm3::lastBackupDate() const {
  return onGui([&] { return Label4.text(); });
}

std::string TForm3::lastBackupTime() const {
  return onGui([&] { return Label5.text(); });
}

void TForm3::setHistory(const std::vector<HistoryRow>& rows) {
  onGui([&] {
    DBGrid1.setRedraw(false);
    DBGrid1.deleteAllItems();
    rowIndicator_ = -1;
    int index = 0;
    for (const HistoryRow& row : rows) {
      DBGrid1.insertItem(index, "");
      const std::string* cells[] = {&row.dataHora, &row.computador, &row.arquivo, &row.mensagem,
                                    &row.status};
      for (int c = 0; c < 5; ++c) DBGrid1.setItemText(index, c + 1, *cells[c]);
      ++index;
    }
    if (!rows.empty()) setRowIndicator(0);  // the first row is the current one
    DBGrid1.setRedraw(true);
    ::InvalidateRect(DBGrid1.handle(), nullptr, TRUE);
  });
}

void TForm3::setRowIndicator(int row) {
  rowIndicator_ = row;
  ::InvalidateRect(DBGrid1.handle(), nullptr, FALSE);
}

LRESULT TForm3::drawRowIndicator(NMLVCUSTOMDRAW& draw) {
  switch (draw.nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
      if (draw.iSubItem != 0) return CDRF_DODEFAULT;
      break;
    default:
      return CDRF_DODEFAULT;
  }
  // The row indicator column: the button face, and a triangle on the current row.
  HDC dc = draw.nmcd.hdc;
  RECT cell = draw.nmcd.rc;
  cell.right = cell.left + DBGrid1.columnWidth(0);
  ::FillRect(dc, &cell, ::GetSysColorBrush(COLOR_BTNFACE));
  if (static_cast<int>(draw.nmcd.dwItemSpec) == rowIndicator_) {
    const int middle = (cell.top + cell.bottom) / 2;
    const int left = cell.left + scale(3);
    const POINT triangle[] = {
        {left, middle - scale(4)}, {left + scale(4), middle}, {left, middle + scale(4)}};
    WithColors(dc, -1, 0, static_cast<int>(::GetSysColor(COLOR_WINDOWTEXT)),
               [&] { ::Polygon(dc, triangle, 3); });
  }
  return CDRF_SKIPDEFAULT;
}

void TForm3::setCompanyLabel(const std::string& text) {
  onGui([&] {
    Label2.setText(text);
    fitToText(Label2, "Label2");
  });
}

void TForm3::setCaption(const std::string& text) {
  onGui([&] { ::SetWindowTextW(hwnd_, Wide(text).c_str()); });
}

void TForm3::setFirstColumnWidth(int pixels) {
  onGui([&] { DBGrid1.setColumnWidth(1, scale(pixels)); });
}

bool TForm3::backupEnabled() const {
  return onGui([&] { return CheckBox1.isChecked(); });
}

void TForm3::setBackupEnabled(bool checked) {
  onGui([&] { CheckBox1.setChecked(checked); });
}

bool TForm3::alertEnabled() const {
  return onGui([&] { return CheckBox2.isChecked(); });
}

void TForm3::setAlertEnabled(bool checked) {
  onGui([&] { CheckBox2.setChecked(checked); });
}

std::string TForm3::scheduledTimeText() const {
  // The field's text: an unfilled position is a blank, ":" stays in place.
  return onGui([&] { return MaskEdit1.text(); });
}

void TForm3::setScheduledTimeText(const std::string& text) {
  onGui([&] {
    MaskEdit1.setText(Scheduler::FieldText(text));
    timeBeingEdited_ = false;
  });
}

void TForm3::showInfo(const std::string& text) {
  onGui([&] {
    ::MessageBoxW(hwnd_, Wide(text).c_str(), Wide(frontEnd_->programTitle()).c_str(),
                  MB_OK | MB_ICONINFORMATION);
  });
}

void TForm3::processMessages() {
  // The operations run off the window's thread, so the window handles its messages all
  // along; on the window's own thread this lets pending messages through once.
  if (::GetCurrentThreadId() != windowThread_) return;
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    dispatch(msg);
  }
}

void TForm3::closeWindow() {
  // The window closes once the operation that asked for it has ended.
  frontEnd_->closeWhenIdle();
}

}  // namespace mirevo
