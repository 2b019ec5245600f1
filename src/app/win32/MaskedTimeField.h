#pragma once

// The time field of the Win32 window: an edit control whose keys go through the time
// field's rule (EditTimeField), as the Qt window's masked field takes them. Only the
// Windows files of src/app include this.
#include <functional>

#include "app/win32/Controls.h"
#include "frontend/TimeField.h"

namespace mirevo::win32 {

class TimeField : public Edit {
 public:
  struct Events {
    std::function<void()> typed;      // a key changed the text
    std::function<void()> editEnded;  // Return, or the field lost the focus
  };
  // Takes over the keys of the attached control. The field must outlive its control.
  void takeKeys(Events events);

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                               DWORD_PTR self);
  LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void apply(const TimeFieldKey& key);

  Events events_;
};

}  // namespace mirevo::win32
