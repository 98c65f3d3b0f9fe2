#pragma once

#include <QTextEdit>

namespace tolvane {

// A plain-text, wrapping editor in which every paragraph runs in its own direction: one that
// begins with Arabic, Hebrew or Persian letters right to left, others left to right (the first
// strong character decides). Return asks to send; Shift+Return breaks the line.
class RTLAwareTextEditor : public QTextEdit {
    Q_OBJECT
public:
    explicit RTLAwareTextEditor(QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    // Replaces the content when it differs (the model changed it, not the user).
    void setText(const QString& text);

signals:
    // The whole text after every user edit.
    void textEdited(const QString& text);
    void sendRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyNaturalDirection();

    bool m_replacing = false;
};

} // namespace tolvane
