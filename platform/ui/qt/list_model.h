// The rows of a list view as Qt's views read them: texts, alignment and
// colours straight from the dialog's control state, nothing copied.
#pragma once

#include <QAbstractTableModel>

#include "platform/ui/dialog.h"

namespace ui::qt {

class ListModel final : public QAbstractTableModel {
public:
    ListModel(Dialog& dialog, int id, QObject* parent);
    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The dialog changed the list: the view reads it all again.
    void Reset();

private:
    static Qt::Alignment AlignOf(const Control& c, int column);
    Dialog& dialog_;
    int id_;
};

}  // namespace ui::qt
