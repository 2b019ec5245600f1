#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/Win32Controls.h"
#include "core/WindowPort.h"
#include "frontend/FrontEnd.h"

namespace mirevo {

// The one window on Windows: the design's controls as native Win32 controls, a thin
// adapter over FrontEnd as the Qt window is on Linux. The operations run on FrontEnd's
// worker thread; every call they make on the window (WindowPort) is sent to the window's
// thread, which carries it out while the worker waits.
//
// Every control carries its design name ("BitBtn1", "DBGrid1", ...) in two places: the
// window property kDesignNameProperty (a global atom, readable from any process with
// GetPropW and GlobalGetAtomNameW) and, where the system offers it, the UI Automation
// AutomationId.
class TForm3 final : public WindowPort, private FrontEndHost {
 public:
  using Options = FrontEnd::Options;
  static constexpr const wchar_t* kWindowClass = L"TForm3";
  static constexpr const wchar_t* kDesignNameProperty = L"DesignName";

  explicit TForm3(Options options = {});
  ~TForm3() override;
  TForm3(const TForm3&) = delete;
  TForm3& operator=(const TForm3&) = delete;

  // Runs the start-up sequence and shows the window when it has ended.
  void show(int showCommand);
  // The message loop, until the window is closed; gives the program's exit code.
  int run();

  // WindowPort
  void setStatus(const std::string& text) override;
  void setProgress(int percent) override;
  void clearLog() override;
  void appendLog(const std::string& line) override;
  void replaceLog(const std::vector<std::string>& lines) override;
  void setLastBackup(const std::string& date, const std::string& time) override;
  std::string lastBackupDate() const override;
  std::string lastBackupTime() const override;
  void setHistory(const std::vector<HistoryRow>& rows) override;
  void setCompanyLabel(const std::string& text) override;
  void setCaption(const std::string& text) override;
  void setFirstColumnWidth(int pixels) override;
  bool backupEnabled() const override;
  void setBackupEnabled(bool checked) override;
  bool alertEnabled() const override;
  void setAlertEnabled(bool checked) override;
  std::string scheduledTimeText() const override;
  void setScheduledTimeText(const std::string& text) override;
  void showInfo(const std::string& text) override;
  void processMessages() override;
  void closeWindow() override;

 private:
  struct Resources;  // fonts, pictures and brushes, made for the window's DPI

  // The window's events.
  void FormShow();
  void BitBtn1Click();
  void BitBtn2Click();
  void BitBtn3Click();
  void Timer1Timer();

  // FrontEndHost
  void post(std::function<void()> call) override;
  void showErrorBox(const std::string& text) override;
  void operationStateChanged(bool running) override;
  void closeNow() override;
  void markTimeField(const std::string& notice) override;
  bool askYesNo(const std::string& text) override;

  template <class F>
  auto onGui(F&& f) const -> decltype(f());
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK TimeFieldProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                        UINT_PTR id, DWORD_PTR self);
  LRESULT handleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handleTimeFieldMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void dispatch(MSG& msg);
  // Handles the window's messages until no operation is under way.
  void waitForOperation();

  void createWindow();
  void createControls();
  HWND createControl(const wchar_t* windowClass, const std::string& text, DWORD style,
                     const char* designName);
  // Places every control at its design place, scaled for the window's DPI.
  void layout();
  // The one place where design pixels (96 DPI) become the window's pixels.
  int scale(int designPixels) const;
  void applyResources();
  // A label that sizes to its text.
  void fitToText(win32::Label& label, const char* designName);
  // The grid's row indicator column, drawn by the window: a triangle on the current row.
  void setRowIndicator(int row);
  LRESULT drawRowIndicator(NMLVCUSTOMDRAW& draw);
  // The time field: what a key does, and the end of an edit (Return, focus lost).
  void typeInTimeField(wchar_t character);
  void clearTimeFieldSelection(bool backwards);
  void finishTimeEdit();

  HWND hwnd_ = nullptr;
  DWORD windowThread_ = 0;
  unsigned dpi_ = 96;
  std::unique_ptr<Resources> resources_;
  std::unique_ptr<FrontEnd> frontEnd_;
  bool timeBeingEdited_ = false;
  std::string timeFieldNotice_;  // why the time field is marked; empty when it is not
  bool closing_ = false;
  int rowIndicator_ = -1;
  std::mutex shownMutex_;
  std::string shownStatus_ = "Status...";
  std::atomic<int> shownProgress_{0};

  // Controls, by their design names.
  win32::Label Label1, Label2, Label3, Label4, Label5, Label6;
  win32::Edit MaskEdit1;
  win32::CheckBox CheckBox1, CheckBox2;
  win32::Button BitBtn1, BitBtn2, BitBtn3;
  win32::ListView DBGrid1;
  win32::ProgressBar ProgressBar1;
  win32::GroupBox GroupBox1;
  win32::ListBox ListBox2, ListBox1;
};

}  // namespace mirevo
