/*
 * A base window that registers its class on first use, routes its window procedure to a virtual
 * message switch, and runs the message loops. WindowProc stores the Window2 pointer passed to
 * CreateWindowEx in the window's user data at WM_NCCREATE, and forwards later messages to
 * onMessage once hwnd_ is set. send and post carry std::function calls from other threads to the
 * window's thread as private WM_APP messages. runLoop, pumpUntil and pumpPending all pass messages
 * to dispatch, which offers each one to IsDialogMessage first.
 */
#include "app/win32/Window2.h"

#include <memory>

namespace mirevo::win32 {

namespace {

// Messages that carry calls to the window's thread: sent (the caller waits) or posted.
constexpr UINT kSentCallMessage = WM_APP + 1;
constexpr UINT kPostedCallMessage = WM_APP + 2;

}  // namespace

void Window2::create(const wchar_t* windowClass, const std::wstring& caption, DWORD style) {
  // The creating thread becomes the window's thread, which onWindowThread and send compare
  // against.
  thread_ = ::GetCurrentThreadId();
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW registered{};
  registered.cbSize = sizeof registered;
  if (!::GetClassInfoExW(instance, windowClass, &registered)) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &Window2::WindowProc;
    c.hInstance = instance;
    c.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // A system colour index plus one is how Win32 names a class's background brush.
    c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    c.lpszClassName = windowClass;
    c.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    ::RegisterClassExW(&c);
  }
  hwnd_ = ::CreateWindowExW(0, windowClass, caption.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
}

LRESULT CALLBACK Window2::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // A message that arrives before WM_NCCREATE finds no pointer here.
  auto* self = reinterpret_cast<Window2*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Until CreateWindowEx has returned, the window is the system's.
  if (!self || !self->hwnd_) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  return self->onMessage(message, wParam, lParam);
}

LRESULT Window2::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // send's caller is blocked in SendMessage, so the std::function it points to stays alive while
    // it runs.
    case kSentCallMessage:
      (*reinterpret_cast<const std::function<void()>*>(lParam))();
      return 0;
    case kPostedCallMessage: {
      // The message owns the posted call, and the unique_ptr frees it once the call has run or
      // thrown.
      std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(lParam));
      (*call)();
      return 0;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      const int code = HIWORD(wParam);
      const HWND control = reinterpret_cast<HWND>(lParam);
      // A button click carries a control handle and BN_CLICKED; menu and accelerator commands have
      // a null control and go to onCommand.
      if (control && code == BN_CLICKED) {
        onButtonClicked(id);
        return 0;
      }
      if (onCommand(id, code, control)) return 0;
      break;
    }
    case WM_NOTIFY: {
      auto& header = *reinterpret_cast<NMHDR*>(lParam);
      LRESULT result = 0;
      if (onNotify(static_cast<int>(header.idFrom), header, result)) return result;
      break;
    }
    case WM_TIMER:
      onTimer(wParam);
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
      LRESULT brush = 0;
      if (onControlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), brush))
        return brush;
      break;
    }
    case WM_DPICHANGED:
      // The high word of wParam is the new Y DPI, and lParam points to the window rectangle the
      // system suggests.
      onDpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
      return 0;
    case WM_CLOSE:
      onClose();
      return 0;
    case WM_DESTROY:
      onDestroy();
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wParam, lParam);
}

void Window2::send(const std::function<void()>& call) const {
  // On the window's thread the call runs directly; with no window the call also runs on the
  // calling thread.
  if (onWindowThread() || !hwnd_) {
    call();
    return;
  }
  ::SendMessageW(hwnd_, kSentCallMessage, 0, reinterpret_cast<LPARAM>(&call));
}

void Window2::post(std::function<void()> call) const {
  auto* posted = new std::function<void()>(std::move(call));
  // The heap copy belongs to the message once it is posted; onMessage frees it after running it.
  if (!hwnd_ || !::PostMessageW(hwnd_, kPostedCallMessage, 0, reinterpret_cast<LPARAM>(posted)))
    delete posted;  // the window is gone: nobody is left to run it
}

void Window2::dispatch(MSG& msg) {
  // The dialog manager gives the window the Tab key between its controls.
  if (hwnd_ && ::IsDialogMessageW(hwnd_, &msg)) return;
  ::TranslateMessage(&msg);
  ::DispatchMessageW(&msg);
}

int Window2::runLoop() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) dispatch(msg);
  // Once the loop ends, hwnd_ is cleared, so later send calls run directly and later post calls
  // drop the call.
  hwnd_ = nullptr;
  return static_cast<int>(msg.wParam);
}

void Window2::pumpUntil(const std::function<bool()>& done) {
  MSG msg;
  while (!done()) {
    // GetMessage returns 0 for WM_QUIT and -1 on error.
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // The quit message belongs to the loop of runLoop(); it comes again there.
      if (got == 0) ::PostQuitMessage(static_cast<int>(msg.wParam));
      // A window already gone: what was awaited cannot arrive as a message.
      if (!::IsWindow(hwnd_)) return;
      continue;
    }
    dispatch(msg);
  }
}

void Window2::pumpPending() {
  if (!onWindowThread()) return;
  MSG msg;
  // Only messages already queued are handled, because PeekMessage returns at once on an empty
  // queue.
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    dispatch(msg);
  }
}

}  // namespace mirevo::win32
