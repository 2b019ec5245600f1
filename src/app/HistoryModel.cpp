/*
 * A flat, read-only Qt table model over a copy of HistoryRow values: setRows replaces the whole
 * copy inside a model reset, data serves each field as text by its column, and the header titles
 * come from the design's grid columns.
 */
#include "app/HistoryModel.h"

#include "frontend/Design.h"

namespace mirevo {

void HistoryModel::setRows(const std::vector<HistoryRow>& rows) {
  beginResetModel();
  rows_ = rows;
  endResetModel();
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
  // Only display text is served; other roles, and rows past the end, get an empty QVariant.
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
  const HistoryRow& r = rows_[static_cast<std::size_t>(index.row())];
  // The column number picks the field, in this order.
  const std::string* cells[] = {&r.dataHora, &r.computador, &r.arquivo, &r.mensagem, &r.status};
  return QString::fromStdString(*cells[index.column()]);
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return QString();  // the row indicator column
  const auto& columns = design::kGridColumns;
  return section >= 0 && section < static_cast<int>(columns.size())
             ? QString::fromUtf8(columns[static_cast<std::size_t>(section)].title)
             : QVariant();
}

Qt::ItemFlags HistoryModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

}  // namespace mirevo
