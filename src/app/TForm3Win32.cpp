#include "app/TForm3Win32.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>

#include "schedule/Scheduler.h"

namespace mirevo {

using win32::Utf8;
using win32::Wide;

namespace {

constexpr UINT_PTR kTimer1 = 1;

using win32::ControlId;
constexpr int kBitBtn1 = ControlId("BitBtn1");
constexpr int kBitBtn2 = ControlId("BitBtn2");
constexpr int kBitBtn3 = ControlId("BitBtn3");
constexpr int kDBGrid1 = ControlId("DBGrid1");
static_assert(kBitBtn1 && kBitBtn2 && kBitBtn3 && kDBGrid1, "controls of the design");

}  // namespace

TForm3::TForm3(Options options) {
  FrontEndHost& host = *this;
  frontEnd_ = std::make_unique<FrontEnd>(*this, host, std::move(options));

  // The system menu and the close box, no minimise or maximise box; the border resizes.
  // Not WS_CLIPCHILDREN: the group box paints no ground of its own.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
  create(kWindowClass, Wide(design::kInitialCaption), style);
  unsigned dpi = ::GetDpiForWindow(hwnd_);
  if (dpi == 0) dpi = 96;
  resources_ = std::make_unique<win32::DpiResources>(dpi);
  const win32::DpiScale& scale = resources_->scale();
  RECT frame{0, 0, scale(design::kClientWidth), scale(design::kClientHeight)};
  ::AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
  ::SetWindowPos(hwnd_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  ::SetPropW(hwnd_, kDesignNameProperty,
             reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(::GlobalAddAtomW(L"Form3"))));
  createControls();
  applyResources();
  layout();
  // Timer1 ticks from the window's creation on; ticks reach the scheduler once the
  // start-up sequence has begun.
  ::SetTimer(hwnd_, kTimer1, kTickMilliseconds, nullptr);
}

TForm3::~TForm3() {
  if (hwnd_) {
    ::KillTimer(hwnd_, kTimer1);
    waitForOperation();
    ::DestroyWindow(hwnd_);
  }
}

// ---- the controls ----

win32::Control* TForm3::controlNamed(std::string_view name) {
  win32::Control* const all[] = {&MaskEdit1, &CheckBox1,    &BitBtn1, &BitBtn2,   &DBGrid1,
                                 &ListBox1,  &ProgressBar1, &BitBtn3, &CheckBox2, &ListBox2,
                                 &GroupBox1, &Label2,       &Label6,  &Label4,    &Label5,
                                 &Label1,    &Label3};
  const int id = ControlId(name);
  for (win32::Control* c : all)
    if (c->handle() && ::GetDlgCtrlID(c->handle()) == id) return c;
  return nullptr;
}

void TForm3::createControls() {
  // Made in the design's order: the order of the windows is the order of the Tab key.
  win32::Control* const byOrder[] = {&MaskEdit1, &CheckBox1,    &BitBtn1, &BitBtn2,   &DBGrid1,
                                     &ListBox1,  &ProgressBar1, &BitBtn3, &CheckBox2, &ListBox2,
                                     &GroupBox1, &Label2,       &Label6,  &Label4,    &Label5,
                                     &Label1,    &Label3};
  static_assert(std::size(byOrder) == design::kControls.size(), "one control per design place");
  for (std::size_t i = 0; i < design::kControls.size(); ++i) {
    const design::Control& c = design::kControls[i];
    byOrder[i]->attach(win32::MakeControl(hwnd_, c, kDesignNameProperty));
  }
  MaskEdit1.setLimitText(5);
  MaskEdit1.takeKeys(
      {[this] { frontEnd_->timeFieldTyped(); }, [this] { frontEnd_->timeFieldEditEnded(); }});
  DBGrid1.setUp(resources_->scale());
  ProgressBar1.setRange(0, 100);
}

void TForm3::applyResources() {
  const win32::DpiResources& r = *resources_;
  for (const design::Control& c : design::kControls) {
    win32::Control* control = controlNamed(c.name);
    control->setFont(r.font(c.font));
    if (c.picture) static_cast<win32::Button*>(control)->setImage(r.picture(*c.picture));
  }
  ListBox2.setItemHeight(r.scale()(design::kLogLineHeight));
}

void TForm3::layout() {
  for (const design::Control& c : design::kControls)
    win32::Place(*controlNamed(c.name), c, resources_->scale());
}

void TForm3::fitToText(win32::Control& label) {
  win32::Place(label, *win32::DesignOf(label.handle()), resources_->scale());
}

// ---- messages ----

void TForm3::onButtonClicked(int id) {
  switch (id) {
    case kBitBtn1:
      frontEnd_->BitBtn1Click();
      break;
    case kBitBtn2:
      frontEnd_->BitBtn2Click();
      break;
    case kBitBtn3:
      frontEnd_->BitBtn3Click();
      break;
    default:
      break;
  }
}

bool TForm3::onCommand(int id, int, HWND control) {
  // Return in the time field reaches the window as the default button's command.
  if (control == nullptr && id == IDOK && ::GetFocus() == MaskEdit1.handle()) {
    frontEnd_->timeFieldEditEnded();
    return true;
  }
  return false;
}

bool TForm3::onNotify(int id, NMHDR& header, LRESULT& result) {
  if (id == kDBGrid1) return DBGrid1.handleNotify(header, result);
  return false;
}

void TForm3::onTimer(UINT_PTR id) {
  if (id == kTimer1) frontEnd_->Timer1Timer();
}

bool TForm3::onControlColor(HDC dc, HWND control, LRESULT& result) {
  if (control == MaskEdit1.handle()) {
    if (timeFieldNotice_.empty()) return false;
    ::SetTextColor(dc, win32::Rgb(design::kInvalidTimeColor));
    result = reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
    return true;
  }
  // Labels, check boxes and the frame on the button face, in their design colours (the
  // alert's where the seven-day alert marks them).
  ::SetBkMode(dc, TRANSPARENT);
  const design::Control* placed = win32::DesignOf(control);
  if (const design::Color* color =
          placed ? design::TextColor(placed->name, shown_.alertMarks(placed->name)) : nullptr)
    ::SetTextColor(dc, win32::Rgb(*color));
  result = reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
  return true;
}

void TForm3::onDpiChanged(unsigned dpi, const RECT& suggested) {
  // The controls let go of the old fonts and pictures before they are deleted.
  std::unique_ptr<win32::DpiResources> previous =
      std::exchange(resources_, std::make_unique<win32::DpiResources>(dpi));
  applyResources();
  ::SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  layout();
  DBGrid1.rescale(resources_->scale());
}

void TForm3::onClose() {
  // During an operation the front end closes the window at its end.
  if (closing_ || frontEnd_->closeRequested()) {
    closing_ = true;
    ::DestroyWindow(hwnd_);
  }
}

void TForm3::onDestroy() {
  ::KillTimer(hwnd_, kTimer1);
  ::PostQuitMessage(0);
}

void TForm3::waitForOperation() {
  pumpUntil([this] { return !frontEnd_->operationInProgress(); });
}

void TForm3::show(int showCommand) {
  // The window becomes visible once the start-up sequence has ended, normally or not.
  frontEnd_->FormShow();
  waitForOperation();
  if (!::IsWindow(hwnd_)) return;
  ::ShowWindow(hwnd_, showCommand);
  ::UpdateWindow(hwnd_);
}

// ---- FrontEndHost ----

template <class F>
auto TForm3::onGui(F&& f) const -> decltype(f()) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    send(std::function<void()>(std::forward<F>(f)));
  } else {
    R result{};
    send([&] { result = f(); });
    return result;
  }
}

void TForm3::showErrorBox(const std::string& text) {
  onGui([&] {
    ::MessageBoxW(hwnd_, Wide(text).c_str(), Wide(frontEnd_->programTitle()).c_str(),
                  MB_OK | MB_ICONERROR);
  });
}

void TForm3::operationStateChanged(bool running) {
  for (const char* name : kButtonsIdleOnly) controlNamed(name)->enable(!running);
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
  if (!shown_.status(text)) return;
  onGui([&] {
    Label3.setText(text);
    fitToText(Label3);
    ::InvalidateRect(hwnd_, nullptr, TRUE);  // the shorter text leaves no trace
    Label3.repaint();
  });
}

void TForm3::setBackupAlert(const std::string& notice) {
  const std::optional<std::string> status = shown_.alert(notice);
  onGui([&] {
    if (status) {
      Label3.setText(*status);
      fitToText(Label3);
      ::InvalidateRect(hwnd_, nullptr, TRUE);  // the shorter text leaves no trace
    }
    // Drawn again in the colours the alert gives them now.
    for (win32::Control* label : {&Label3, &Label4, &Label5})
      ::InvalidateRect(label->handle(), nullptr, TRUE);
  });
}

void TForm3::setProgress(int percent) {
  const std::optional<int> shown = shown_.progress(percent);
  if (!shown) return;
  onGui([&] { ProgressBar1.setPos(*shown); });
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
    fitToText(Label4);
    Label5.setText(time);
    fitToText(Label5);
  });
}

std::string TForm3::lastBackupDate() const {
  return onGui([&] { return Label4.text(); });
}

std::string TForm3::lastBackupTime() const {
  return onGui([&] { return Label5.text(); });
}

void TForm3::setHistory(const std::vector<HistoryRow>& rows) {
  onGui([&] { DBGrid1.setRows(rows); });
}

void TForm3::setCompanyLabel(const std::string& text) {
  onGui([&] {
    Label2.setText(text);
    fitToText(Label2);
  });
}

void TForm3::setCaption(const std::string& text) {
  onGui([&] { ::SetWindowTextW(hwnd_, Wide(text).c_str()); });
}

void TForm3::setFirstColumnWidth(int pixels) {
  onGui([&] { DBGrid1.setFirstColumnWidth(pixels); });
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
    frontEnd_->timeFieldSet();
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
  pumpPending();
}

void TForm3::closeWindow() {
  // The window closes once the operation that asked for it has ended.
  frontEnd_->closeWhenIdle();
}

}  // namespace mirevo
