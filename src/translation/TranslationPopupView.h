#pragma once

#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

namespace tolvane {

class RTLAwareTextEditor;
class TranslationViewModel;

// The content of the 450 x 280 text-translation window: editor, counter, error row and the
// Clear / Cancel / Translate buttons. The application shell makes the window around it and
// closes it on `dismissed` (Cancel, Escape) or when the model reports completion.
class TranslationPopupView : public QWidget {
    Q_OBJECT
public:
    explicit TranslationPopupView(TranslationViewModel& model, QWidget* parent = nullptr);

    RTLAwareTextEditor* editor() const { return m_editor; }
    QLabel* counter() const { return m_counter; }
    QFrame* errorRow() const { return m_errorRow; }
    QLabel* errorLabel() const { return m_errorLabel; }
    QPushButton* clearButton() const { return m_clearButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }
    QPushButton* translateButton() const { return m_translateButton; }

signals:
    void dismissed();
    void closed();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void startTranslation();
    void refresh();
    void applyStyle();

    TranslationViewModel& m_model;
    RTLAwareTextEditor* m_editor;
    QLabel* m_counter;
    QFrame* m_errorRow;
    QLabel* m_errorIcon;
    QLabel* m_errorLabel;
    QToolButton* m_errorDismiss;
    QPushButton* m_clearButton;
    QPushButton* m_cancelButton;
    QPushButton* m_translateButton;
    QTimer* m_spinnerTimer;
    int m_spinnerStep = 0;
    bool m_styling = false;
};

} // namespace tolvane
