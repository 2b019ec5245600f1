#pragma once

// The design's controls as Win32 controls: each one's ID, its window class and style by its
// kind, its making (with its design name for tests and tools) and its place at a DPI. Only
// the Windows files of src/app include this.
#include <string_view>

#include "app/win32/Controls.h"
#include "app/win32/DpiResources.h"
#include "frontend/Design.h"

namespace mirevo::win32 {

// Each control's ID: its place in the design's list, clear of the dialog IDs (IDOK...).
inline constexpr int kFirstControlId = 1000;
constexpr int ControlId(std::string_view name) {
  for (std::size_t i = 0; i < design::kControls.size(); ++i)
    if (name == design::kControls[i].name) return kFirstControlId + static_cast<int>(i);
  return 0;
}

// The design place of a control made by MakeControl; nullptr for any other window.
const design::Control* DesignOf(HWND control);

// Makes a control of the design as a visible child of `parent`, with its ID, caption and
// style, and its design name in the window property `designNameProperty` (a global atom) and,
// where the system offers Direct Annotation, as its UI Automation AutomationId.
HWND MakeControl(HWND parent, const design::Control& control, const wchar_t* designNameProperty);

// Places a control at its design place at the scale's DPI; a label that sizes to its text
// takes the size of its text in its font, from its design place.
void Place(Control& control, const design::Control& design, const DpiScale& scale);

}  // namespace mirevo::win32
