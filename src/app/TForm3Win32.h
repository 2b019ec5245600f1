#pragma once

#include <memory>
#include <string>

#include "app/win32/Controls.h"
#include "app/win32/DesignLayout.h"
#include "app/win32/DpiResources.h"
#include "app/win32/HistoryGrid.h"
#include "app/win32/MaskedTimeField.h"
#include "app/win32/Window2.h"
#include "core/WindowPort.h"
#include "frontend/FrontEnd.h"
#include "frontend/WindowRules.h"

namespace mirevo {

// The one window on Windows: the design's controls as native Win32 controls, a thin
// adapter over FrontEnd as the Qt window is on Linux. The operations run on FrontEnd's
// worker thread; every call they make on the window (WindowPort) is sent to the window's
// thread, which carries it out while the worker waits.
//
// Every control has an ID (its place in the design's list) and carries its design name
// ("BitBtn1", "DBGrid1", ...) in two places: the window property kDesignNameProperty (a
// global atom, readable from any process with GetPropW and GlobalGetAtomNameW) and, where
// the system offers it, the UI Automation AutomationId.
class TForm3 final : public win32::Window2, public WindowPort, private FrontEndHost {
 public:
  using Options = FrontEnd::Options;
  static constexpr const wchar_t* kWindowClass = L"TForm3";
  static constexpr const wchar_t* kDesignNameProperty = L"DesignName";

  explicit TForm3(Options options = {});
  ~TForm3() override;

  // Runs the start-up sequence and shows the window when it has ended.
  void show(int showCommand);
  // The message loop, until the window is closed; gives the program's exit code.
  int run() { return runLoop(); }

  // WindowPort
  void setStatus(const std::string& text) override;
  void setProgress(int percent) override;
  void clearLog() override;
  void appendLog(const std::string& line) override;
  void replaceLog(const std::vector<std::string>& lines) override;
  void setLastBackup(const std::string& date, const std::string& time) override;
  std::string lastBackupDate() const override;
  std::string lastBackupTime() const override;
  void setBackupAlert(const std::string& notice) override;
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
  // The messages, sorted by Window2.
  void onButtonClicked(int id) override;
  bool onCommand(int id, int code, HWND control) override;
  bool onNotify(int id, NMHDR& header, LRESULT& result) override;
  void onTimer(UINT_PTR id) override;
  bool onControlColor(HDC dc, HWND control, LRESULT& result) override;
  void onDpiChanged(unsigned dpi, const RECT& suggested) override;
  void onClose() override;
  void onDestroy() override;

  // FrontEndHost
  void post(std::function<void()> call) override { Window2::post(std::move(call)); }
  void showErrorBox(const std::string& text) override;
  void operationStateChanged(bool running) override;
  void closeNow() override;
  void markTimeField(const std::string& notice) override;
  bool askYesNo(const std::string& text) override;
  void waitForOperation() override;

  // Runs f on the window's thread and gives its result.
  template <class F>
  auto onGui(F&& f) const -> decltype(f());

  // The controls, made once in the design's order (the Tab key's), and placed.
  void createControls();
  void applyResources();
  void layout();
  // A label that sizes to its text, from its design place, after its text changed.
  void fitToText(win32::Control& label);
  win32::Control* controlNamed(std::string_view name);

  std::unique_ptr<win32::DpiResources> resources_;
  std::unique_ptr<FrontEnd> frontEnd_;
  std::string timeFieldNotice_;  // why the time field is marked; empty when it is not
  bool closing_ = false;
  ShownIndicators shown_;

  // Controls, by their design names.
  win32::Label Label1, Label2, Label3, Label4, Label5, Label6;
  win32::TimeField MaskEdit1;
  win32::CheckBox CheckBox1, CheckBox2;
  win32::Button BitBtn1, BitBtn2, BitBtn3;
  win32::HistoryGrid DBGrid1;
  win32::ProgressBar ProgressBar1;
  win32::GroupBox GroupBox1;
  win32::ListBox ListBox2, ListBox1;
};

}  // namespace mirevo
