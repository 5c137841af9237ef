/*
 * Each call reads one cell, header or count straight from the Dialog control with id_, so views
 * always show current state. Reset makes attached views read everything again after the dialog
 * changes the list.
 */
#include "platform/ui/qt/list_model.h"

#include "platform/ui/qt/convert.h"

namespace ui::qt {

ListModel::ListModel(Dialog& dialog, int id, QObject* parent)
    : QAbstractTableModel(parent), dialog_(dialog), id_(id) {}

// A valid parent asks for the children of a cell, and a flat table has none.
int ListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : dialog_.ListRowCount(id_); }

int ListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : dialog_.ListColumnCount(id_);
}

QVariant ListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const Control& c = dialog_.Item(id_);
    switch (role) {
    case Qt::DisplayRole:
        return Q(dialog_.ListText(id_, index.row(), index.column()));
    case Qt::TextAlignmentRole:
        return static_cast<int>(AlignOf(c, index.column()) | Qt::AlignVCenter);
    case Qt::ForegroundRole:
        // A cell without a colour returns an empty variant, so the view uses its default.
        if (auto color = dialog_.ListCellColor(id_, index.row(), index.column())) return FromColorRef(*color);
        return {};
    case Qt::BackgroundRole:
        // Only the control's hotItem row gets a fixed background.
        if (index.row() == c.hotItem) return QColor(0xE5, 0xF3, 0xFF);
        return {};
    default:
        return {};
    }
}

QVariant ListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    const Control& c = dialog_.Item(id_);
    // Only horizontal headers of existing columns answer.
    if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(c.columns.size())) return {};
    if (role == Qt::DisplayRole) return Q(c.columns[section].text);
    if (role == Qt::TextAlignmentRole) return static_cast<int>(AlignOf(c, section) | Qt::AlignVCenter);
    return {};
}

void ListModel::Reset() {
    beginResetModel();
    endResetModel();
}

Qt::Alignment ListModel::AlignOf(const Control& c, int column) {
    // An out-of-range column is left-aligned, and so is any align value other than Center or
    // Right.
    if (column < 0 || column >= static_cast<int>(c.columns.size())) return Qt::AlignLeft;
    switch (c.columns[column].align) {
    case Align::Center: return Qt::AlignHCenter;
    case Align::Right: return Qt::AlignRight;
    default: return Qt::AlignLeft;
    }
}

}  // namespace ui::qt
