/*
 * Runs the history list view. setUp adds an untitled row-indicator column 0 and then the design's
 * columns; rescale reapplies the widths at a new DPI, keeping any width set through
 * setFirstColumnWidth; setRows refills the items. handleNotify must receive the parent's WM_NOTIFY
 * messages. It moves the current-row marker with the focus and answers custom draw, so that
 * drawRowIndicator paints column 0.
 */
#include "app/win32/HistoryGrid.h"

#include "app/win32/Drawing.h"
#include "frontend/Design.h"

namespace mirevo::win32 {

void HistoryGrid::setUp(const DpiScale& scale) {
  scale_ = scale;
  // Whole-row selection, column and row lines; titles that do nothing when clicked.
  setExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  // Because column 0 is the indicator, design column c is list-view column c + 1 everywhere below.
  insertColumn(0, "", scale_(design::kRowIndicatorWidth));
  for (std::size_t c = 0; c < design::kGridColumns.size(); ++c)
    insertColumn(static_cast<int>(c) + 1, design::kGridColumns[c].title,
                 scale_(design::kGridColumns[c].width));
}

void HistoryGrid::rescale(const DpiScale& scale) {
  scale_ = scale;
  setColumnWidth(0, scale_(design::kRowIndicatorWidth));
  for (std::size_t c = 0; c < design::kGridColumns.size(); ++c) {
    // Only design column 0 (list column 1) can have a width of its own, and -1 means none has been
    // set.
    const int width =
        c == 0 && firstColumnWidth_ >= 0 ? firstColumnWidth_ : design::kGridColumns[c].width;
    setColumnWidth(static_cast<int>(c) + 1, scale_(width));
  }
}

void HistoryGrid::setFirstColumnWidth(int designPixels) {
  firstColumnWidth_ = designPixels;
  setColumnWidth(1, scale_(designPixels));
}

void HistoryGrid::setRows(const std::vector<HistoryRow>& rows) {
  // Redraw stays off while rows are deleted and inserted, and the indicator is cleared before any
  // row exists.
  setRedraw(false);
  deleteAllItems();
  rowIndicator_ = -1;
  int index = 0;
  for (const HistoryRow& row : rows) {
    insertItem(index, "");
    const std::string* cells[] = {&row.dataHora, &row.computador, &row.arquivo, &row.mensagem,
                                  &row.status};
    // Five cells per row go to list columns 1 to 5, in the order of the array above; column 0
    // keeps empty text because drawRowIndicator paints it.
    for (int c = 0; c < 5; ++c) setItemText(index, c + 1, *cells[c]);
    ++index;
  }
  if (!rows.empty()) setRowIndicator(0);  // the first row is the current one
  setRedraw(true);
  ::InvalidateRect(hwnd_, nullptr, TRUE);
}

bool HistoryGrid::handleNotify(const NMHDR& header, LRESULT& result) {
  if (header.hwndFrom != hwnd_) return false;
  if (header.code == LVN_ITEMCHANGED) {
    const auto& change = reinterpret_cast<const NMLISTVIEW&>(header);
    // Only a change that gains the focus moves the indicator; a change of selection alone leaves
    // it in place.
    if ((change.uNewState & LVIS_FOCUSED) != 0) setRowIndicator(change.iItem);
    result = 0;
    return true;
  }
  if (header.code == NM_CUSTOMDRAW) {
    // The NMHDR received here is the start of the NMLVCUSTOMDRAW that the list view sends.
    result = drawRowIndicator(reinterpret_cast<NMLVCUSTOMDRAW&>(const_cast<NMHDR&>(header)));
    return true;
  }
  return false;
}

void HistoryGrid::setRowIndicator(int row) {
  rowIndicator_ = row;
  ::InvalidateRect(hwnd_, nullptr, FALSE);
}

LRESULT HistoryGrid::drawRowIndicator(NMLVCUSTOMDRAW& draw) {
  // Prepaint asks for a call per item, item prepaint asks for a call per subitem, and only subitem
  // 0 falls through to the painting below; every other subitem is drawn by default.
  switch (draw.nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
      if (draw.iSubItem != 0) return CDRF_DODEFAULT;
      break;
    default:
      return CDRF_DODEFAULT;
  }
  // The row indicator column: the button face, and a triangle on the current row.
  HDC dc = draw.nmcd.hdc;
  RECT cell = draw.nmcd.rc;
  // The rectangle given for subitem 0 is narrowed to the width of column 0 before it is filled.
  cell.right = cell.left + columnWidth(0);
  ::FillRect(dc, &cell, ::GetSysColorBrush(COLOR_BTNFACE));
  if (static_cast<int>(draw.nmcd.dwItemSpec) == rowIndicator_) {
    const int middle = (cell.top + cell.bottom) / 2;
    const int left = cell.left + scale_(3);
    // A triangle pointing right, reaching 4 scaled pixels above and below the row's middle, 3
    // pixels in from the left; at 96 DPI on a row from 20 to 40 its points are (left+3, 26),
    // (left+7, 30) and (left+3, 34).
    const POINT triangle[] = {
        {left, middle - scale_(4)}, {left + scale_(4), middle}, {left, middle + scale_(4)}};
    const COLORREF text = ::GetSysColor(COLOR_WINDOWTEXT);
    const design::Color textColor{GetRValue(text), GetGValue(text), GetBValue(text)};
    WithColors(dc, design::kNone, 0, textColor, [&] { ::Polygon(dc, triangle, 3); });
  }
  // With default drawing skipped, column 0 shows only what was painted here.
  return CDRF_SKIPDEFAULT;
}

}  // namespace mirevo::win32
