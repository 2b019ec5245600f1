#pragma once

// A small base for a top-level window, in the manner of a dialog: the window class is
// registered once, the message switch lives here once and sorts each message to a handler
// that a window overrides (a command by its control's ID, a notification, the timer, a
// control's colours, a DPI change, a close), and calls from other threads are carried to
// the window's thread as messages. Only the Windows files of src/app include this.
#include <windows.h>
// windows.h first
#include <commctrl.h>

#include <functional>
#include <string>

namespace mirevo::win32 {

class Window2 {
 public:
  Window2() = default;
  virtual ~Window2() = default;
  Window2(const Window2&) = delete;
  Window2& operator=(const Window2&) = delete;

  HWND handle() const { return hwnd_; }
  bool onWindowThread() const { return ::GetCurrentThreadId() == thread_; }

  // Runs `call` on the window's thread and returns when it has run (at once on that thread,
  // or when the window is gone).
  void send(const std::function<void()>& call) const;
  // Queues `call` for the window's thread and returns at once; dropped when the window is
  // gone.
  void post(std::function<void()> call) const;

  // The message loop, until the quit message; its exit code.
  int runLoop();
  // Handles messages until done() holds or the window is gone; a quit message on the way
  // is put back for runLoop.
  void pumpUntil(const std::function<bool()>& done);
  // Lets the pending messages through once (on the window's thread).
  void pumpPending();

 protected:
  // Registers the class (the first time) and creates the window, hidden, on this thread.
  void create(const wchar_t* windowClass, const std::wstring& caption, DWORD style);

  // The handlers; each returns whether it handled the message.
  virtual void onButtonClicked(int /*id*/) {}
  // WM_COMMAND other than a button's click; control is null for a menu or accelerator.
  virtual bool onCommand(int /*id*/, int /*code*/, HWND /*control*/) { return false; }
  virtual bool onNotify(int /*id*/, NMHDR& /*header*/, LRESULT& /*result*/) { return false; }
  virtual void onTimer(UINT_PTR /*id*/) {}
  // WM_CTLCOLORSTATIC and WM_CTLCOLOREDIT: the control's colours; result is the brush.
  virtual bool onControlColor(HDC /*dc*/, HWND /*control*/, LRESULT& /*result*/) { return false; }
  virtual void onDpiChanged(unsigned /*dpi*/, const RECT& /*suggested*/) {}
  virtual void onClose() { ::DestroyWindow(hwnd_); }
  virtual void onDestroy() { ::PostQuitMessage(0); }

  HWND hwnd_ = nullptr;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void dispatch(MSG& msg);

  DWORD thread_ = 0;
};

}  // namespace mirevo::win32
