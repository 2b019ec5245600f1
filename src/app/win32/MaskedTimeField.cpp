/*
 * Subclasses the time field's edit control so that every edit goes through EditTimeField. takeKeys
 * installs Proc with the field as its reference data. onMessage turns typed characters, Backspace,
 * Delete, paste, cut and clear into TimeFieldKey values. apply passes the current text and
 * selection through EditTimeField, writes the result back and raises typed when the text changed;
 * Return and the loss of focus raise editEnded.
 */
#include "app/win32/MaskedTimeField.h"

#include <string>

namespace mirevo::win32 {

namespace {

constexpr UINT_PTR kSubclassId = 1;

// The clipboard's text; empty when it holds none.
std::string ClipboardText(HWND owner) {
  std::string text;
  // When the clipboard cannot be opened or holds no Unicode text, the result is empty.
  if (!::OpenClipboard(owner)) return text;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* wide = static_cast<const wchar_t*>(::GlobalLock(data))) {
      text = Utf8(wide);
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return text;
}

}  // namespace

void TimeField::takeKeys(Events events) {
  events_ = std::move(events);
  ::SetWindowSubclass(hwnd_, &TimeField::Proc, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
}

LRESULT CALLBACK TimeField::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                 DWORD_PTR self) {
  auto* field = reinterpret_cast<TimeField*>(self);
  // Only the field's own window is handled here; any other window goes to the default subclass
  // procedure.
  if (field->hwnd_ != hwnd) return ::DefSubclassProc(hwnd, message, wParam, lParam);
  return field->onMessage(message, wParam, lParam);
}

LRESULT TimeField::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CHAR:
      if (wParam == VK_RETURN) {
        events_.editEnded();
        return 0;
      }
      if (wParam == VK_BACK) {
        apply({TimeFieldKey::Backspace, ""});
        return 0;
      }
      // Ctrl+C, Ctrl+V, Ctrl+X, Ctrl+A...: the control's own (a paste or a cut comes back
      // here as WM_PASTE or WM_CUT).
      if (wParam < L' ') break;
      {
        // One UTF-16 unit is converted to UTF-8 and given to the rule as a typed key.
        const wchar_t typed[] = {static_cast<wchar_t>(wParam), L'\0'};
        apply(TimeFieldKey::Typed(Utf8(typed)));
      }
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_DELETE) {
        apply({TimeFieldKey::Delete, ""});
        return 0;
      }
      break;
    case WM_PASTE:
      apply(TimeFieldKey::Pasted(ClipboardText(hwnd_)));
      return 0;
    // The control's own copy puts the selection on the clipboard before the rule deletes it.
    case WM_CUT:
      ::DefSubclassProc(hwnd_, WM_COPY, 0, 0);
      apply({TimeFieldKey::Delete, ""});
      return 0;
    case WM_CLEAR: {
      const DWORD s = selection();
      // Clear with an empty selection (start equal to end) leaves the text alone, while a cut
      // always passes Delete to the rule.
      if (LOWORD(s) != HIWORD(s)) apply({TimeFieldKey::Delete, ""});
      return 0;
    }
    case WM_KILLFOCUS:
      // editEnded is raised, and the message is not consumed, so the edit still handles the loss
      // of focus.
      events_.editEnded();
      break;
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(hwnd_, &TimeField::Proc, kSubclassId);
      break;
    default:
      break;
  }
  return ::DefSubclassProc(hwnd_, message, wParam, lParam);
}

void TimeField::apply(const TimeFieldKey& key) {
  const DWORD s = selection();
  // LOWORD and HIWORD of the selection are its start and end positions.
  const TimeFieldState before{text(), LOWORD(s), HIWORD(s)};
  const TimeFieldEdit edit = EditTimeField(before, key);
  const bool changed = edit.state.text != before.text;
  if (changed) setText(edit.state.text);
  setSelection(edit.state.selectionStart, edit.state.selectionEnd);
  if (edit.beep) ::MessageBeep(MB_OK);
  // typed is raised only after the text and selection are written, so a handler sees the new
  // state.
  if (changed) events_.typed();
}

}  // namespace mirevo::win32
