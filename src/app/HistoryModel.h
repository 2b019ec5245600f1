/*
 * Declares the history grid's model, which keeps its own copy of the rows given to setRows and
 * answers the view's queries from that copy.
 */
#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "core/WindowPort.h"

namespace mirevo {

// The history grid's rows: read-only, five columns, newest first.
class HistoryModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  using QAbstractTableModel::QAbstractTableModel;
  void setRows(const std::vector<HistoryRow>& rows);
  const std::vector<HistoryRow>& rows() const { return rows_; }

  // The parent defaults to the root, so rowCount() with no argument gives the table's size.
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  std::vector<HistoryRow> rows_;
};

}  // namespace mirevo
