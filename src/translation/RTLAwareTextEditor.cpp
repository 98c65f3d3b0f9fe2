#include "translation/RTLAwareTextEditor.h"

#include <QKeyEvent>
#include <QTextDocument>
#include <QTimer>

namespace tolvane {

RTLAwareTextEditor::RTLAwareTextEditor(QWidget* parent) : QTextEdit(parent)
{
    setAcceptRichText(false);
    setUndoRedoEnabled(true);
    setTabChangesFocus(true);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont editorFont = font();
    editorFont.setPixelSize(14);
    setFont(editorFont);
    applyNaturalDirection();

    connect(this, &QTextEdit::textChanged, this, [this] {
        if (!m_replacing)
            emit textEdited(toPlainText());
    });
    // Focus once the window is up, so typing goes straight into the editor.
    QTimer::singleShot(100, this, [this] { setFocus(Qt::OtherFocusReason); });
}

void RTLAwareTextEditor::setText(const QString& text)
{
    if (text == toPlainText())
        return;
    m_replacing = true;
    setPlainText(text);
    m_replacing = false;
    applyNaturalDirection();
    moveCursor(QTextCursor::End);
}

// The document lays out each block in the direction of its first strong character as long as
// neither the document nor the block names a direction; the widget's own direction would.
void RTLAwareTextEditor::applyNaturalDirection()
{
    QTextOption option = document()->defaultTextOption();
    if (option.textDirection() != Qt::LayoutDirectionAuto) {
        option.setTextDirection(Qt::LayoutDirectionAuto);
        document()->setDefaultTextOption(option);
    }
}

void RTLAwareTextEditor::keyPressEvent(QKeyEvent* event)
{
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (isReturn && !(event->modifiers() & Qt::ShiftModifier)) {
        event->accept();
        emit sendRequested();
        return;
    }
    if (isReturn) {
        textCursor().insertText(QStringLiteral("\n")); // a paragraph break, never a soft line break
        event->accept();
        return;
    }
    QTextEdit::keyPressEvent(event);
}

void RTLAwareTextEditor::changeEvent(QEvent* event)
{
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::LayoutDirectionChange)
        applyNaturalDirection();
}

} // namespace tolvane
