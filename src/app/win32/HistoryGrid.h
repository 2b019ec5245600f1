#pragma once

// The history grid of the Win32 window: a list view in report form with the design's
// columns and, before them, the row indicator column, where a triangle marks the current
// row as in a classic data grid. Only the Windows files of src/app include this.
#include <vector>

#include "app/win32/Controls.h"
#include "app/win32/DpiResources.h"
#include "core/WindowPort.h"

namespace mirevo::win32 {

class HistoryGrid : public ListView {
 public:
  // The columns at their design widths, whole-row selection, column and row lines.
  void setUp(const DpiScale& scale);
  // The columns' widths at a new DPI; the first column keeps the width it was given in
  // design pixels (setFirstColumnWidth).
  void rescale(const DpiScale& scale);
  // The first of the design's columns (the start-up sequence sets it), in design pixels.
  void setFirstColumnWidth(int designPixels);
  // The rows, the first of them current.
  void setRows(const std::vector<HistoryRow>& rows);
  // The grid's notifications to its window: the current row follows the focus, and the
  // row indicator is drawn. True when handled, with the result to return.
  bool handleNotify(const NMHDR& header, LRESULT& result);

 private:
  void setRowIndicator(int row);
  LRESULT drawRowIndicator(NMLVCUSTOMDRAW& draw);

  DpiScale scale_;
  int firstColumnWidth_ = -1;  // design pixels; -1: the design's
  int rowIndicator_ = -1;
};

}  // namespace mirevo::win32
