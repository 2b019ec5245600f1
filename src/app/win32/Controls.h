/*
 * Each class holds only the HWND of one native control, set by attach once the parent has made the
 * window, and every method acts on that handle at once on the calling thread. The subclasses add
 * the messages of their control kind and no state of their own, so any control can be handled
 * through Control for text, font, enabling and placing. Before attach, hwnd_ is null and every
 * call targets no window.
 */
#pragma once

// Small classes over the Windows controls of the main window: each method is one message
// or macro of its control. Text is UTF-8 here and crosses to UTF-16 in platform/TextWin32.
// Only the Windows files of src/app include this.
#include <windows.h>
// windows.h first
#include <commctrl.h>
#include <windowsx.h>

#include <string>

#include "platform/TextWin32.h"

namespace mirevo::win32 {

class Control {
 public:
  HWND handle() const { return hwnd_; }
  // Only stores the handle: the wrapper neither creates nor destroys the window.
  void attach(HWND hwnd) { hwnd_ = hwnd; }

  void setText(const std::string& text) { ::SetWindowTextW(hwnd_, Wide(text).c_str()); }
  // The buffer has one extra place for the terminating null that GetWindowTextW writes, and the
  // result keeps only the characters actually copied; an empty text gives a buffer of one and an
  // empty string.
  std::string text() const {
    std::wstring buffer(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd_)) + 1, L'\0');
    const int length = ::GetWindowTextW(hwnd_, buffer.data(), static_cast<int>(buffer.size()));
    return Utf8(buffer.data(), static_cast<std::size_t>(length));
  }
  // The control does not take over the font, so the caller keeps it alive while the control uses
  // it; TRUE redraws the control with it at once.
  void setFont(HFONT font) {
    ::SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  HFONT font() const { return reinterpret_cast<HFONT>(::SendMessageW(hwnd_, WM_GETFONT, 0, 0)); }
  void enable(bool enabled) { ::EnableWindow(hwnd_, enabled); }
  bool isEnabled() const { return ::IsWindowEnabled(hwnd_) != FALSE; }
  void show(bool visible) { ::ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE); }
  void move(int left, int top, int width, int height) {
    ::MoveWindow(hwnd_, left, top, width, height, TRUE);
  }
  void focus() { ::SetFocus(hwnd_); }
  // Paints at once, as a run that keeps the worker busy wants its texts seen now.
  void repaint() {
    ::RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  }

 protected:
  HWND hwnd_ = nullptr;
};

class Label : public Control {};

class Button : public Control {
 public:
  // The image is sent as an icon, so the handle passed must be an HICON.
  void setImage(HICON icon) {
    ::SendMessageW(hwnd_, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon));
  }
};

class CheckBox : public Control {
 public:
  bool isChecked() const { return Button_GetCheck(hwnd_) == BST_CHECKED; }
  void setChecked(bool checked) { Button_SetCheck(hwnd_, checked ? BST_CHECKED : BST_UNCHECKED); }
};

class Edit : public Control {
 public:
  void setLimitText(int characters) { Edit_LimitText(hwnd_, characters); }
  // EM_GETSEL packs the start of the selection into the low word and its end into the high word.
  DWORD selection() const { return static_cast<DWORD>(::SendMessageW(hwnd_, EM_GETSEL, 0, 0)); }
  void setSelection(int start, int end) { Edit_SetSel(hwnd_, start, end); }
};

class ListBox : public Control {
 public:
  void addString(const std::string& text) {
    ::SendMessageW(hwnd_, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
  }
  void resetContent() { ListBox_ResetContent(hwnd_); }
  int count() const { return ListBox_GetCount(hwnd_); }
  // Index 0 sets the one height that every line shares, unless the list box is owner-drawn with
  // variable heights.
  void setItemHeight(int pixels) { ListBox_SetItemHeight(hwnd_, 0, pixels); }
};

class ListView : public Control {
 public:
  void setExtendedStyle(DWORD style) { ListView_SetExtendedListViewStyle(hwnd_, style); }
  // LVCF_SUBITEM ties the new column to the subitem of the same number, so setItemText with that
  // index fills this column.
  void insertColumn(int index, const std::string& title, int width) {
    std::wstring wide = Wide(title);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = wide.data();
    column.cx = width;
    column.iSubItem = index;
    ::SendMessageW(hwnd_, LVM_INSERTCOLUMNW, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(&column));
  }
  void setColumnWidth(int index, int width) { ListView_SetColumnWidth(hwnd_, index, width); }
  int columnWidth(int index) const { return ListView_GetColumnWidth(hwnd_, index); }
  // Sets only the first column's text; the other columns are filled through setItemText.
  void insertItem(int index, const std::string& text) {
    std::wstring wide = Wide(text);
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = index;
    item.pszText = wide.data();
    ::SendMessageW(hwnd_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
  void setItemText(int index, int subItem, const std::string& text) {
    std::wstring wide = Wide(text);
    LVITEMW item{};
    // LVM_SETITEMTEXTW reads only iSubItem and pszText, so no mask is set.
    item.iSubItem = subItem;
    item.pszText = wide.data();
    ::SendMessageW(hwnd_, LVM_SETITEMTEXTW, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(&item));
  }
  void deleteAllItems() { ListView_DeleteAllItems(hwnd_); }
  int itemCount() const { return ListView_GetItemCount(hwnd_); }
  int focusedItem() const { return ListView_GetNextItem(hwnd_, -1, LVNI_FOCUSED); }
  // Painting stays off while rows change after a false; a matching true is needed, or the list
  // stops painting.
  void setRedraw(bool on) { ::SendMessageW(hwnd_, WM_SETREDRAW, on, 0); }
};

class ProgressBar : public Control {
 public:
  // PBM_SETRANGE32 takes the bounds as full ints, as in the 0 to 100 range the window sets.
  void setRange(int low, int high) { ::SendMessageW(hwnd_, PBM_SETRANGE32, low, high); }
  void setPos(int position) { ::SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(position), 0); }
  int pos() const { return static_cast<int>(::SendMessageW(hwnd_, PBM_GETPOS, 0, 0)); }
};

class GroupBox : public Control {};

}  // namespace mirevo::win32
