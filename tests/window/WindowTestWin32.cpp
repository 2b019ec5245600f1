// The native window as the operator meets it: Mirevo.exe started in a fresh program folder
// under Wine on a private X display, against the suite's MariaDB, FTP store, web service
// and download site. The test finds the controls by their design names, presses the
// buttons and answers the boxes, as an operator or a UI-automation tool would.
#include <windows.h>
// windows.h first
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/BackupAlert.h"
#include "frontend/Design.h"
#include "frontend/FrontEnd.h"
#include "frontend/TimeField.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RunLock.h"
#include "platform/TextWin32.h"
#include "settings/IniFile.h"
#include "support/HttpTestServer.h"
#include "support/PyFtpServer.h"
#include "support/TestSupport.h"
#include "update/Unzip.h"
#include "update/UpdateFixtures.h"

namespace mirevo {
namespace {

namespace fs = std::filesystem;
using test::SqlSession;
using test::TempDir;
using win32::Utf8;
using win32::Wide;

// Polls `done` until it holds or the deadline passes; the result of the last poll.
bool Eventually(const std::function<bool()>& done, int seconds = 120) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string WindowText(HWND hwnd) {
  wchar_t buffer[1024] = {};
  // WM_GETTEXT reaches the control of the other process; GetWindowText would not for
  // its controls.
  ::SendMessageTimeoutW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_BLOCK, 5000,
                        nullptr);
  return Utf8(buffer);
}

// Whether the control, as the display shows it, has text in a red like the alert's: a pixel
// mostly red, since the glyphs' edges blend into the ground. The program's window is the
// only one on the test's display.
bool ShownInAlertRed(HWND control) {
  RECT r{};
  ::GetWindowRect(control, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ previous = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  ::SelectObject(memory, previous);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<DWORD> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  ::GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  const design::Color alert = design::kAlertColor;
  return std::any_of(pixels.begin(), pixels.end(), [&](DWORD p) {
    const int red = (p >> 16) & 0xFF, green = (p >> 8) & 0xFF, blue = p & 0xFF;
    return red >= alert.red - 50 && green <= alert.green + 70 && blue <= alert.blue + 70;
  });
}

std::string ClassName(HWND hwnd) {
  wchar_t buffer[256] = {};
  ::GetClassNameW(hwnd, buffer, 256);
  return Utf8(buffer);
}

// The design name that the window gives each of its controls (a global atom).
std::string DesignName(HWND hwnd) {
  const auto atom = static_cast<ATOM>(reinterpret_cast<UINT_PTR>(::GetPropW(hwnd, L"DesignName")));
  if (atom == 0) return "";
  wchar_t buffer[256] = {};
  ::GlobalGetAtomNameW(atom, buffer, 256);
  return Utf8(buffer);
}

// A modal box of the program: its text, and its OK button.
struct Box {
  HWND hwnd = nullptr;
  std::string caption;
  std::string text;
};

// Mirevo.exe running in a program folder.
class RunningProgram {
 public:
  // arguments: what follows the program's name on its command line.
  explicit RunningProgram(const std::string& folder, const std::wstring& arguments = L"") {
    const std::wstring exe = Wide(folder + "Mirevo.exe");
    std::wstring commandLine = L"\"" + exe + L"\"" + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Wine now and then fails a start right after another program of the prefix ended
    // ("Internal error"); a second try a moment later starts it.
    for (int attempt = 1;; ++attempt) {
      if (::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           Wide(folder).c_str(), &startup, &process_))
        break;
      const DWORD error = ::GetLastError();
      if (attempt == 3)
        throw std::runtime_error("Mirevo.exe did not start: " + win32::ErrorText(error));
      ::Sleep(500);
    }
    ::CloseHandle(process_.hThread);
  }
  ~RunningProgram() {
    if (!exited()) {
      ::TerminateProcess(process_.hProcess, 99);
      ::WaitForSingleObject(process_.hProcess, 10000);
    }
    ::CloseHandle(process_.hProcess);
  }

  bool exited() const { return ::WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0; }
  DWORD exitCode() const {
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

  // The program's visible top-level windows of a class.
  std::vector<HWND> windows(const std::string& windowClass) const {
    struct Search {
      DWORD pid;
      std::string windowClass;
      std::vector<HWND> found;
    } search{process_.dwProcessId, windowClass, {}};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(hwnd, &pid);
          if (pid == s->pid && ::IsWindowVisible(hwnd) && ClassName(hwnd) == s->windowClass)
            s->found.push_back(hwnd);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  // The main window, once it is shown (after the start-up sequence).
  HWND mainWindow() {
    if (!main_) {
      Eventually([&] { return exited() || !windows("TForm3").empty(); });
      const auto found = windows("TForm3");
      if (found.empty()) throw std::runtime_error("the window was not shown");
      main_ = found.front();
    }
    return main_;
  }

  HWND control(const std::string& name) {
    struct Search {
      std::string name;
      HWND found = nullptr;
    } search{name};
    ::EnumChildWindows(
        mainWindow(),
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          if (DesignName(hwnd) != s->name) return TRUE;
          s->found = hwnd;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.found) throw std::runtime_error("no control " + name);
    return search.found;
  }
  std::string text(const std::string& name) { return WindowText(control(name)); }

  // A box that the program shows, waited for; its text and caption.
  std::optional<Box> waitForBox(int seconds = 120) {
    Eventually([&] { return exited() || !windows("#32770").empty(); }, seconds);
    const auto found = windows("#32770");
    if (found.empty()) return std::nullopt;
    Box box{found.front(), WindowText(found.front()), ""};
    Eventually(
        [&] {
          box.text = WindowText(::GetDlgItem(box.hwnd, 0xFFFF));  // the box's text
          return !box.text.empty();
        },
        10);
    return box;
  }
  static void pressOk(const Box& box) { pressButton(box, IDOK); }
  // IDOK, IDYES ("Sim"), IDNO ("Não").
  static void pressButton(const Box& box, int id) {
    ::PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(box.hwnd, id)));
  }
  // A box whose text begins with `start`, waited for (another box may be open beneath it).
  std::optional<Box> waitForBoxStarting(const std::string& start, int seconds = 60) {
    std::optional<Box> found;
    Eventually(
        [&] {
          for (HWND hwnd : windows("#32770")) {
            const std::string text = WindowText(::GetDlgItem(hwnd, 0xFFFF));
            if (text.rfind(start, 0) == 0) found = Box{hwnd, WindowText(hwnd), text};
          }
          return exited() || found.has_value();
        },
        seconds);
    return found;
  }

  // Presses a button as a click does, without waiting for what it starts.
  void press(const std::string& name) {
    HWND button = control(name);
    ::PostMessageW(button, BM_CLICK, 0, 0);
  }
  bool enabled(const std::string& name) { return ::IsWindowEnabled(control(name)) != FALSE; }

 private:
  PROCESS_INFORMATION process_{};
  HWND main_ = nullptr;
};

// A fresh program folder beside the suite's servers: Mirevo.exe and its DLL, dravo.ini,
// deploy.ini, the dump tool.
struct WindowFixture : ::testing::Test {
  TempDir dir;
  TempDir store;
  TempDir web;
  test::TestCertificates certs = test::MakeTestCertificates(web.path());
  test::HttpTestServer service{web.path(), &certs};
  test::PyFtpServer ftpServer{store.path()};
  test::SignedSite site;
  std::string dbName;

  WindowFixture() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // a parameterised test's name
    dbName = test::CreateBusinessDatabase("win_" + name);
    for (const char* file : {"Mirevo.exe", "libmariadb.dll"})
      fs::copy_file(FileSystemPath(std::string(MIREVO_WINDOWS_BIN) + "/" + file),
                    FileSystemPath(dir.file(file)));
    test::InstallDumpTool(dir.path());
    test::WriteDravoIni(dir.path(), dbName);
    test::WriteFile(
        dir.file("deploy.ini"),
        test::TestDeployIni("[ftp]\r\nhost=127.0.0.1\r\nport=" + std::to_string(ftpServer.port()) +
                            "\r\nuser=" + test::PyFtpServer::kUser +
                            "\r\npassword=" + test::PyFtpServer::kPassword +
                            "\r\n[service]\r\nreport_url=" + service.baseUrl() +
                            "\r\nca_file=" + certs.caFile + "\r\ndownload_url=" + site.url() +
                            "\r\n[update]\r\npublic_key=" + site.publicKey() + "\r\n"));
  }
  std::string rows(const std::string& what = "bac_status") {
    std::string all;
    for (auto& row :
         SqlSession(dbName).query("SELECT " + what + " FROM backup ORDER BY bac_codigo"))
      all += row[0].value_or("NULL") + ";";
    return all;
  }
  // The archives in the company's folder on the store.
  std::vector<std::string> stored() {
    std::vector<std::string> names;
    const fs::path company = FileSystemPath(store.path() + "Padaria_São_João");
    if (fs::exists(company))
      for (const auto& item : fs::directory_iterator(company))
        names.push_back(Utf8Path(item.path().filename()));
    return names;
  }
  // Presses a button and waits until what the operation does is seen and the operation
  // has ended (the button is enabled again), answering no box.
  void pressAndWaitFor(RunningProgram& program, const std::string& button,
                       const std::function<bool()>& seen) {
    program.press(button);
    ASSERT_TRUE(Eventually([&] { return seen() && program.enabled(button); }));
  }
};

// The display's DPI, as the operator sets it in Windows' settings (Wine reads it at each
// program's start); back to the default at the end.
class DisplayDpi {
 public:
  explicit DisplayDpi(DWORD dpi) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", REG_DWORD, &dpi, sizeof dpi);
  }
  ~DisplayDpi() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels"); }

 private:
  static constexpr const wchar_t* kKey = L"Control Panel\\Desktop";
};

struct StartUpAtDpi : WindowFixture, ::testing::WithParamInterface<int> {};

TEST_P(StartUpAtDpi, ShowsTheDesignFilledFromTheRealServers) {
  const DisplayDpi displayDpi(static_cast<DWORD>(GetParam()));
  // Sizes as the window has them, not as the system would scale them for an older program.
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  SCOPED_TRACE("at " + std::to_string(GetParam()) + " DPI");
  SqlSession(dbName).exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_computador, bac_arquivo, bac_mensagem, "
      "bac_status) VALUES ('2024-03-04', '22:00:41', 'CAIXA1', 'BD_2024_03_04_220041.zip', "
      "'Enviado com sucesso', 'S')");
  SqlSession(dbName).exec("UPDATE mestre00 SET Mes_avisa_backup = \"S\"");
  test::WriteDravoIni(dir.path(), dbName, "", "ativo=S\r\nalerta=N\r\nhora=22:00\r\n");
  RunningProgram program(dir.path());
  const HWND form = program.mainWindow();

  EXPECT_EQ(WindowText(form), "Sistema de backup - Versão 1.0.7");
  EXPECT_EQ(program.text("Label2"), "EMPRESA: PADARIA SãO JOãO");
  EXPECT_EQ(program.text("Label4"), "04/03/2024");
  EXPECT_EQ(program.text("Label5"), "22:00:41");
  EXPECT_EQ(program.text("MaskEdit1"), "22:00");
  EXPECT_EQ(program.text("BitBtn1"), "Forçar Backup");
  EXPECT_EQ(program.text("BitBtn3"), "Atualizar");
  EXPECT_EQ(program.text("GroupBox1"), "Arquivo Log");
  // The alert box is checked and the newest successful backup is far older than seven
  // days: the status line says so (in the alert's colour), no box.
  EXPECT_EQ(program.text("Label3"),
            "Atenção: último backup realizado com sucesso em 04/03/2024 22:00:41, há mais de 7 "
            "dias!");
  for (const char* marked : {"Label3", "Label4", "Label5"})
    EXPECT_TRUE(Eventually([&] { return ShownInAlertRed(program.control(marked)); }, 10))
        << marked << " in the alert's red";
  EXPECT_FALSE(ShownInAlertRed(program.control("Label6")));
  EXPECT_EQ(::SendMessageW(program.control("CheckBox1"), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(::SendMessageW(program.control("CheckBox2"), BM_GETCHECK, 0, 0), BST_CHECKED)
      << "the database's alert flag wins over the settings file's";

  // The window's client area at the design's size, scaled for the window's DPI; every
  // control inside it, none over another (but the log list in its frame; neighbours may
  // share a row of pixels, as the design's check boxes do), and each control as much
  // bigger as the DPI makes the design's figures.
  // (Wine tells another process the window's DPI only as its own, so the test's setting
  // is what the window is measured against.)
  const int dpi = GetParam();
  auto scaled = [dpi](int pixels) { return ::MulDiv(pixels, dpi, 96); };
  RECT client{};
  ::GetClientRect(form, &client);
  EXPECT_EQ(client.right, scaled(design::kClientWidth));
  EXPECT_EQ(client.bottom, scaled(design::kClientHeight));
  std::map<std::string, RECT> placed;
  for (const auto& c : design::kControls) {
    SCOPED_TRACE(c.name);
    RECT r{};
    ::GetWindowRect(program.control(c.name), &r);
    ::MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= client.right && r.bottom <= client.bottom)
        << "outside the window";
    if (!c.sizesToText) {
      EXPECT_NEAR(r.right - r.left, scaled(c.rect.width), 1);
      EXPECT_NEAR(r.bottom - r.top, scaled(c.rect.height), 1);
    }
    if (::IsWindowVisible(program.control(c.name))) placed[c.name] = r;
  }
  // A label takes the size of its text in the face the system has, so only its place is
  // checked against the others.
  auto label = [](const std::string& name) { return design::Find(name)->sizesToText; };
  for (const auto& [a, ra] : placed)
    for (const auto& [b, rb] : placed) {
      if (a == b || design::FrameOf(a) == design::Find(b) || design::FrameOf(b) == design::Find(a))
        continue;
      if (label(a) || label(b)) {
        // Past the row that neighbours share, as the DPI scales it.
        const POINT corner{ra.left + scaled(2), ra.top + scaled(2)};
        if (label(a)) {
          EXPECT_FALSE(::PtInRect(&rb, corner)) << a << " under " << b;
        }
        continue;
      }
      RECT common{};
      if (!::IntersectRect(&common, &ra, &rb)) continue;
      EXPECT_FALSE(common.right - common.left > scaled(1) && common.bottom - common.top > scaled(1))
          << a << " over " << b;
    }
  EXPECT_FALSE(::IsWindowVisible(program.control("ListBox1")));

  // The grid: the row indicator column and the five columns, one history row, whole-row
  // selection.
  const HWND grid = program.control("DBGrid1");
  const HWND header = reinterpret_cast<HWND>(::SendMessageW(grid, LVM_GETHEADER, 0, 0));
  ASSERT_EQ(::SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 6);
  EXPECT_EQ(::SendMessageW(grid, LVM_GETCOLUMNWIDTH, 1, 0), scaled(108));
  for (int c = 2; c <= 5; ++c)
    EXPECT_EQ(::SendMessageW(grid, LVM_GETCOLUMNWIDTH, c, 0),
              scaled(design::kGridColumns[static_cast<std::size_t>(c - 1)].width));
  EXPECT_EQ(::SendMessageW(grid, LVM_GETITEMCOUNT, 0, 0), 1);
  EXPECT_NE(::SendMessageW(grid, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_FULLROWSELECT, 0);

  // The Tab key goes through the controls in the design's order: those that take the
  // focus and are shown (not the hidden list, the progress bar, the frame or the labels).
  std::vector<std::string> expected;
  for (const auto& c : design::kControls)
    if (!c.hidden && c.kind != design::Kind::ProgressBar && c.kind != design::Kind::Frame &&
        c.kind != design::Kind::Label)
      expected.push_back(c.name);
  std::vector<std::string> order;
  HWND focus = program.control(expected.front());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    order.push_back(DesignName(focus));
    focus = ::GetNextDlgTabItem(form, focus, FALSE);
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(DesignName(focus), expected.front()) << "the order goes round";
  EXPECT_TRUE(program.windows("#32770").empty());
}

INSTANTIATE_TEST_SUITE_P(Dpi, StartUpAtDpi, ::testing::Values(96, 144));

TEST_F(WindowFixture, AMissingDumpToolIsFetchedAfterItsBoxBeforeTheWindowShows) {
  fs::remove(FileSystemPath(dir.file("mysqldump.exe")));
  const std::string tool = test::ReadFile(std::string(MIREVO_WINDOWS_BIN) + "/mysqldump.exe");
  site.publish("mysqldump.exe", tool);
  RunningProgram program(dir.path());
  const auto box = program.waitForBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text,
            "O sistema não encontrou a mysqldump.exe, espere um minuto para o download do "
            "arquivo!");
  EXPECT_TRUE(program.windows("TForm3").empty());  // not shown before the start-up's end
  RunningProgram::pressOk(*box);
  program.mainWindow();
  EXPECT_EQ(program.text("Label2"), "EMPRESA: PADARIA SãO JOãO");
  EXPECT_TRUE(test::ReadFile(dir.file("mysqldump.exe")) == tool);
}

// The time field as typed, the check boxes as clicked, and the save button.
TEST_F(WindowFixture, TheSaveButtonKeepsWhatWasTypedAndClicked) {
  SqlSession(dbName).exec("UPDATE mestre00 SET Mes_avisa_backup = \"S\"");
  RunningProgram program(dir.path());
  program.mainWindow();
  // The alert box is checked and no backup was ever made: the status line says so.
  EXPECT_EQ(program.text("Label3"), kNoBackupAlertText);
  const HWND field = program.control("MaskEdit1");
  ::SendMessageW(field, EM_SETSEL, 0, 0);
  for (wchar_t key : std::wstring(L"0x9:15")) ::SendMessageW(field, WM_CHAR, key, 0);
  EXPECT_EQ(WindowText(field), "09:15") << "digits only, the \":\" kept in its place";
  ::SendMessageW(program.control("CheckBox1"), BM_CLICK, 0, 0);
  ::SendMessageW(program.control("CheckBox2"), BM_CLICK, 0, 0);
  const std::string ini = dir.file("dravo.ini");
  pressAndWaitFor(program, "BitBtn2", [&] { return LerIni(ini, "BACKUP", "ativo") == "S"; });

  EXPECT_EQ(LerIni(ini, "BACKUP", "ativo"), "S");
  EXPECT_EQ(LerIni(ini, "BACKUP", "hora"), "09:15");
  EXPECT_EQ(LerIni(ini, "BACKUP", "alerta"), "N");
  EXPECT_EQ(SqlSession(dbName).scalar("SELECT GROUP_CONCAT(mes_avisa_backup) FROM mestre00"), "N");
  // The box unchecked and saved takes the alert away: no stale notice stays.
  EXPECT_TRUE(Eventually([&] { return program.text("Label3") == "Status..."; }, 10));
  EXPECT_TRUE(program.windows("#32770").empty());
}

// The time field takes each key by the time field's rule (EditTimeField), as the Qt
// window's masked field does: typing, a selection replaced, Backspace, Delete and paste.
TEST_F(WindowFixture, TheTimeFieldTakesEachKeyByTheSharedRule) {
  RunningProgram program(dir.path());
  program.mainWindow();
  const HWND field = program.control("MaskEdit1");
  struct Case {
    const char* text;
    int start, end;
    const wchar_t* keys;  // '<' Backspace, '>' Delete, '^' paste of `paste`, any other typed
    const char* paste = "";
  } cases[] = {
      {"  :  ", 0, 0, L"0x9:15"},    {"22:00", 0, 5, L"9"}, {"22:00", 1, 4, L"7"},
      {"22:00", 0, 0, L":"},         {"22:00", 3, 3, L"<"}, {"22:00", 2, 2, L"<"},
      {"22:00", 5, 5, L"<<<<<"},     {"22:00", 1, 4, L"<"}, {"22:00", 0, 0, L">"},
      {"22:00", 2, 2, L">"},         {"22:00", 0, 5, L">"}, {"22:00", 5, 5, L"5"},
      {"22:00", 0, 5, L"^", "8:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " [" + std::to_string(c.start) + "," +
                 std::to_string(c.end) + "] " + Utf8(c.keys) + " " + c.paste);
    ::SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(c.text).c_str()));
    ::SendMessageW(field, EM_SETSEL, static_cast<WPARAM>(c.start), c.end);
    TimeFieldState expected{c.text, c.start, c.end};
    for (const wchar_t* k = c.keys; *k; ++k) {
      TimeFieldKey key{TimeFieldKey::Character, Utf8(std::wstring(1, *k))};
      if (*k == L'<') {
        ::SendMessageW(field, WM_CHAR, VK_BACK, 0);
        key = {TimeFieldKey::Backspace, ""};
      } else if (*k == L'>') {
        ::SendMessageW(field, WM_KEYDOWN, VK_DELETE, 0);
        key = {TimeFieldKey::Delete, ""};
      } else if (*k == L'^') {
        const std::wstring text = Wide(c.paste);
        HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
        std::memcpy(::GlobalLock(memory), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        ::GlobalUnlock(memory);
        ASSERT_TRUE(::OpenClipboard(nullptr));
        ::EmptyClipboard();
        ::SetClipboardData(CF_UNICODETEXT, memory);
        ::CloseClipboard();
        ::SendMessageW(field, WM_PASTE, 0, 0);
        key = TimeFieldKey::Pasted(c.paste);
      } else {
        ::SendMessageW(field, WM_CHAR, *k, 0);
      }
      expected = EditTimeField(expected, key).state;
    }
    DWORD start = 0, end = 0;
    ::SendMessageW(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                   reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(WindowText(field), expected.text);
    EXPECT_EQ(static_cast<int>(start), expected.selectionStart);
    EXPECT_EQ(static_cast<int>(end), expected.selectionEnd);
  }
}

// The scheduler ticks in the Windows window too: the newest run is from an earlier day and
// was made before the scheduled time, so the catch-up rule starts a backup at start-up.
TEST_F(WindowFixture, TheSchedulerCatchesUpAMissedDayByItself) {
  SqlSession(dbName).exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES "
      "(CURDATE() - INTERVAL 1 DAY, '00:00:00', 'BD_ontem.zip', 'S')");
  test::WriteDravoIni(dir.path(), dbName, "", "ativo=S\r\nhora=23:59\r\n");
  RunningProgram program(dir.path());
  program.mainWindow();
  ASSERT_TRUE(Eventually([&] { return rows() == "S;S;" && program.enabled("BitBtn1"); }));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_TRUE(program.windows("#32770").empty());
}

TEST_F(WindowFixture, ForcarBackupStoresRecordsReportsAndTheArchiveRestores) {
  RunningProgram program(dir.path());
  program.mainWindow();
  pressAndWaitFor(program, "BitBtn1", [&] { return !rows().empty(); });
  EXPECT_TRUE(program.windows("#32770").empty());

  EXPECT_EQ(rows(), "S;");
  EXPECT_EQ(program.text("Label3"), "Backup realizado com sucesso!");
  const std::string archive = rows("bac_arquivo");
  ASSERT_EQ(stored(), std::vector<std::string>{archive.substr(0, archive.size() - 1)});
  EXPECT_EQ(::SendMessageW(program.control("DBGrid1"), LVM_GETITEMCOUNT, 0, 0), 1);
  EXPECT_GT(::SendMessageW(program.control("ListBox2"), LB_GETCOUNT, 0, 0), 2);

  // The web service heard of it.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].requestLine.find("arquivo=" + archive.substr(0, archive.size() - 1)),
            std::string::npos);

  // The archive on the store restores the database.
  Descompactar(store.path() + "Padaria_São_João/" + stored().front(), web.path());
  const std::string before = *SqlSession(dbName).scalar("SELECT mes_nome_fantasia FROM mestre00");
  SqlSession().exec("DROP DATABASE `" + dbName + "`");
  test::WriteFile(web.file("client.cnf"),
                  "[client]\npassword=\"" + test::TestServer::RootPassword() + "\"\n");
  std::string out;
  ASSERT_EQ(test::RunCommand("mariadb --defaults-extra-file='" + web.file("client.cnf") +
                                 "' -h 127.0.0.1 -P " + std::to_string(test::TestServer::Port()) +
                                 " -u root < '" + web.file("BD_Padaria_São_João.sql") + "'",
                             &out),
            0)
      << out;
  EXPECT_EQ(SqlSession(dbName).scalar("SELECT mes_nome_fantasia FROM mestre00"), before);
  EXPECT_EQ(SqlSession(dbName).scalar("SELECT GROUP_CONCAT(bac_status) FROM backup"), std::nullopt)
      << "the dump was taken before the run's own row";
}

// The run without a window, as Windows' Task Scheduler starts it: the same backup, told
// by the exit code; anything but "--backup" alone is a usage error that does nothing (64),
// and a run refused because another holds the program folder gives 75, never 3, which is
// what abort() gives.
TEST_F(WindowFixture, TheRunWithoutAWindowBacksUpAndTellsByItsExitCode) {
  for (const wchar_t* wrong : {L" --backup --agora", L" --bakcup"}) {
    RunningProgram program(dir.path(), wrong);
    ASSERT_TRUE(Eventually([&] { return program.exited(); }, 60));
    EXPECT_EQ(program.exitCode(), 64u);
  }
  {
    RunLock other;  // the window's run
    ASSERT_TRUE(other.tryAcquire(dir.file("backup.lock")));
    RunningProgram program(dir.path(), L" --backup");
    ASSERT_TRUE(Eventually([&] { return program.exited(); }, 60));
    EXPECT_EQ(program.exitCode(), 75u);
  }
  EXPECT_EQ(rows(), "");

  RunningProgram program(dir.path(), L" --backup");
  ASSERT_TRUE(Eventually([&] { return program.exited(); }));
  EXPECT_EQ(program.exitCode(), 0u);
  EXPECT_EQ(rows(), "S;");
  const std::string archive = rows("bac_arquivo");
  EXPECT_EQ(stored(), std::vector<std::string>{archive.substr(0, archive.size() - 1)});
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(FileExists(dir.file("backup.log")));
}

// With the alert box saved checked and the newest "S" row years old, the run without a
// window ends its error output with the seven-day alert; its exit code is the run's (here
// a dump tool that fails).
TEST_F(WindowFixture, TheRunWithoutAWindowTellsTheSevenDayAlertOnItsErrorOutput) {
  SqlSession s(dbName);
  s.exec("UPDATE mestre00 SET Mes_avisa_backup = 'S'");
  s.exec(
      "INSERT INTO backup (bac_data, bac_hora, bac_arquivo, bac_status) VALUES "
      "('2000-01-01', '22:00:00', 'BD_2000_01_01_220000.zip', 'S')");
  fs::remove(FileSystemPath(dir.file("mysqldump.exe")));
  fs::copy_file(FileSystemPath(std::string(MIREVO_WINDOWS_BIN) + "/probe.exe"),
                FileSystemPath(dir.file("mysqldump.exe")));
  test::WriteFile(dir.file("mysqldump.probe"), "err:mysqldump: Got error: 2013\nexit:2\n");
  ProcessRequest request;
  request.program = dir.file("Mirevo.exe");
  request.arguments = {"--backup"};
  request.outputFile = web.file("out.txt");
  request.workingFolder = dir.path();
  request.show = ShowMode::Hidden;
  const ProcessOutcome outcome = RunProcess(request);
  EXPECT_EQ(outcome.exitCode, 1) << outcome.failure;
  std::string tail = outcome.errorTail;
  tail.erase(std::remove(tail.begin(), tail.end(), '\r'), tail.end());
  ASSERT_FALSE(tail.empty());
  ASSERT_EQ(tail.back(), '\n');
  tail.pop_back();
  EXPECT_EQ(tail.substr(tail.rfind('\n') + 1),
            "Atenção: último backup realizado com sucesso em 01/01/2000 22:00:00, há mais de 7 "
            "dias!")
      << outcome.errorTail;
  EXPECT_EQ(tail.find("Não foi possivel transmitir arquivo! Motivo: "), 0u) << outcome.errorTail;
  EXPECT_EQ(rows(), "S;E;");
}

TEST_F(WindowFixture, AFailingDumpRecordsAnErrorRowAndStoresNothing) {
  // The dump tool ends with an error, as mysqldump does when it cannot log in.
  fs::remove(FileSystemPath(dir.file("mysqldump.exe")));
  fs::copy_file(FileSystemPath(std::string(MIREVO_WINDOWS_BIN) + "/probe.exe"),
                FileSystemPath(dir.file("mysqldump.exe")));
  test::WriteFile(dir.file("mysqldump.probe"),
                  "out:-- partial dump\nerr:mysqldump: Got error: 1045: \"Access denied for user "
                  "root\" when trying to connect\nexit:2\n");
  RunningProgram program(dir.path());
  program.mainWindow();
  program.press("BitBtn1");
  const auto box = program.waitForBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->caption, "Mirevo");
  EXPECT_EQ(box->text.rfind("Não foi possivel transmitir arquivo! Motivo: ", 0), 0u) << box->text;
  EXPECT_FALSE(program.enabled("BitBtn1"));  // the run waits for the box
  // A close asked for now asks whether to cancel the run; without a cancel the window
  // closes when the run has ended, never in its middle.
  ::PostMessageW(program.mainWindow(), WM_CLOSE, 0, 0);
  const auto question = program.waitForBoxStarting("Um backup está em andamento");
  ASSERT_TRUE(question);
  EXPECT_EQ(question->text, FrontEnd::kCancelQuestion);
  RunningProgram::pressButton(*question, IDNO);
  EXPECT_TRUE(Eventually([&] { return program.text("Label3") == FrontEnd::kClosingText; }, 30));
  EXPECT_FALSE(program.exited());
  RunningProgram::pressOk(*box);
  ASSERT_TRUE(Eventually([&] { return program.exited(); }));
  EXPECT_EQ(program.exitCode(), 0u);

  EXPECT_EQ(rows(), "E;");
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(service.requests().empty());
}

// Closing the window while the dump tool hangs asks whether to cancel the run; "Sim" ends
// the tool and the run ("E" row, no box, nothing stored), and the window closes.
TEST_F(WindowFixture, ClosingDuringARunAsksAndACancelEndsIt) {
  fs::remove(FileSystemPath(dir.file("mysqldump.exe")));
  fs::copy_file(FileSystemPath(std::string(MIREVO_WINDOWS_BIN) + "/probe.exe"),
                FileSystemPath(dir.file("mysqldump.exe")));
  test::WriteFile(dir.file("mysqldump.probe"), "out:-- MariaDB dump 10.19\nsleep:600000\n");
  RunningProgram program(dir.path());
  program.mainWindow();
  program.press("BitBtn1");
  ASSERT_TRUE(Eventually([&] { return program.text("Label3") == "Realizando backup..."; }, 60));
  ::PostMessageW(program.mainWindow(), WM_CLOSE, 0, 0);
  const auto question = program.waitForBoxStarting("Um backup está em andamento");
  ASSERT_TRUE(question);
  EXPECT_EQ(question->caption, "Mirevo");
  RunningProgram::pressButton(*question, IDYES);
  ASSERT_TRUE(Eventually([&] { return program.exited(); }, 60));
  EXPECT_EQ(program.exitCode(), 0u);
  EXPECT_EQ(rows(), "E;");
  EXPECT_EQ(rows("bac_mensagem"), std::string(kRunCancelledText) + ";");
  EXPECT_TRUE(stored().empty());
}

TEST_F(WindowFixture, AtualizarReplacesTheRunningProgramWithTheSignedRelease) {
  // The running program differs from the release by a byte after its end.
  const std::string old = test::ReadFile(dir.file("Mirevo.exe")) + "0";
  test::WriteFile(dir.file("Mirevo.exe"), old);
  site.publishFromFile("Mirevo.zip", MIREVO_RELEASE_ZIP);
  TempDir release;
  ASSERT_TRUE(Descompactar(MIREVO_RELEASE_ZIP, release.path()));

  RunningProgram program(dir.path());
  program.mainWindow();
  program.press("BitBtn3");
  const auto box = program.waitForBox();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, "Sistema atualizado com sucesso!");
  RunningProgram::pressOk(*box);
  ASSERT_TRUE(Eventually([&] { return program.exited(); }));  // the window closed
  EXPECT_EQ(program.exitCode(), 0u);

  EXPECT_TRUE(test::ReadFile(dir.file("Mirevo_old.exe")) == old);
  EXPECT_TRUE(test::ReadFile(dir.file("Mirevo.exe")) == test::ReadFile(release.file("Mirevo.exe")));
  EXPECT_TRUE(test::ReadFile(dir.file("libmariadb.dll")) ==
              test::ReadFile(release.file("libmariadb.dll")));
  // The library that the running program had loaded could only step aside.
  EXPECT_TRUE(FileExists(dir.file("libmariadb_old.dll")));
}

}  // namespace
}  // namespace mirevo
