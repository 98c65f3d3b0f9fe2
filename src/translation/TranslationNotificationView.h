#pragma once

#include <QWidget>

namespace tolvane {

// The 320 x 60 notice card shown after a translation ("Translation copied to clipboard"):
// a dark translucent rounded card with a green check, the message and a paste hint. The
// application shell shows it in a click-through window and hides it after 2 seconds.
class TranslationNotificationView : public QWidget {
    Q_OBJECT
public:
    explicit TranslationNotificationView(QString message, QWidget* parent = nullptr);

    const QString& message() const { return m_message; }
    static QString pasteHint();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_message;
};

} // namespace tolvane
