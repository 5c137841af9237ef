// Answers the Qt host's file dialogs, one path each, in the order given, for
// programs that drive a dialog which opens them (Add, Insert, Browse). How a
// path goes into a dialog is the caller's choice: a test of operator input
// types it as a person would, a tool that only needs the outcome selects it.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace testsupport {

class FileDialogAnswers : public QObject {
public:
    // Puts path into a dialog just shown and ends it.
    using Fill = std::function<void(QFileDialog& dialog, const QString& path)>;

    explicit FileDialogAnswers(Fill fill) : fill_(std::move(fill)) { qApp->installEventFilter(this); }
    ~FileDialogAnswers() override { qApp->removeEventFilter(this); }
    void Answer(std::string path) { paths_.push_back(std::move(path)); }
    // Answers given that no dialog has taken yet.
    size_t Pending() const { return paths_.size(); }

    // Selects the path and accepts the dialog.
    static void SelectAndAccept(QFileDialog& dialog, const QString& path) {
        dialog.selectFile(path);
        QMetaObject::invokeMethod(&dialog, "accept");
    }

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        auto* dialog = qobject_cast<QFileDialog*>(o);
        if (!dialog || e->type() != QEvent::Show || paths_.empty()) return false;
        const QString path = QString::fromStdString(paths_.front());
        paths_.pop_front();
        // Answered once the dialog's own loop runs; it may be gone by then.
        QPointer<QFileDialog> shown(dialog);
        QTimer::singleShot(0, dialog, [fill = fill_, shown, path] {
            if (shown) fill(*shown, path);
        });
        return false;
    }

private:
    Fill fill_;
    std::deque<std::string> paths_;
};

}  // namespace testsupport
