#pragma once

#include "history/HistoryItem.h"

#include <QFrame>

class QLabel;
class QTimer;
class QVariantAnimation;
class QToolButton;
class QWidget;

namespace tolvane {

// One entry of the history list: kind icon, the shown text, its age and target language, and
// (while hovered or focused) copy and delete buttons. A click or Return/Space copies; Delete
// deletes. "Copied" shows for 1.5 seconds after a copy, fading in and out; the hover background
// eases in and out too.
class HistoryItemRow : public QFrame {
    Q_OBJECT
public:
    explicit HistoryItemRow(HistoryItem item, QWidget* parent = nullptr);

    static constexpr int copiedFeedbackMilliseconds = 1500;

    const HistoryItem& item() const { return m_item; }
    bool isHovering() const { return m_isHovering; }
    bool showsCopiedFeedback() const { return m_showCopiedFeedback; }
    // The hover background's opacity: 0.5 while hovered, 0.35 while only focused, else 0.
    double backgroundOpacity() const { return m_backgroundOpacity; }
    // The "Copied" mark's opacity; 0 while it is hidden.
    double copiedOpacity() const;
    QToolButton* copyButton() const { return m_copyButton; }
    QToolButton* deleteButton() const { return m_deleteButton; }
    QLabel* textLabel() const { return m_text; }
    QLabel* ageLabel() const { return m_age; }

    void refreshAge();
    // The line under the row, inset from the leading edge; every row but the last has one.
    void setShowsDivider(bool shows);
    bool showsDivider() const { return m_showsDivider; }
    void performCopy();

signals:
    void copyRequested();
    void deleteRequested();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setHovering(bool hovering);
    void fadeBackground();
    void updateActions();
    void applyStyle();

    HistoryItem m_item;
    bool m_isHovering = false;
    bool m_showCopiedFeedback = false;
    QLabel* m_kindIcon;
    QLabel* m_text;
    QLabel* m_clockIcon;
    QLabel* m_age;
    QLabel* m_globeIcon = nullptr;
    QLabel* m_language = nullptr;
    QWidget* m_copied;
    QLabel* m_copiedIcon;
    QLabel* m_copiedText;
    QWidget* m_actions;
    QToolButton* m_copyButton;
    QToolButton* m_deleteButton;
    QTimer* m_feedbackTimer;
    double m_backgroundOpacity = 0;
    QVariantAnimation* m_backgroundFade = nullptr; // made on first hover or focus
    bool m_showsDivider = false;
    bool m_styling = false;
};

} // namespace tolvane
