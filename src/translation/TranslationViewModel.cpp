#include "translation/TranslationViewModel.h"

#include "account/KeychainService.h"
#include "account/ServiceConfiguration.h"
#include "account/SessionManager.h"
#include "core/Background.h"
#include "core/Error.h"
#include "core/Logger.h"
#include "core/NotificationHub.h"
#include "core/PreferencesStore.h"
#include "core/TextCounts.h"
#include "dictation/TextCaseFormat.h"
#include "history/HistoryService.h"
#include "platform/Clipboard.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"

#include <QPointer>

namespace tolvane {
namespace {

const LogHandle& transcriptionLog() { return Logger::shared().transcriptionLogger; }
const LogHandle& generalLog() { return Logger::shared().generalLogger; }

const QString kEnableTextTranslation = QStringLiteral("enableTextTranslation");
const QString kTargetLanguage = QStringLiteral("targetLanguage");
const QString kEnablePersonalization = QStringLiteral("enablePersonalization");
const QString kPersonalizationContext = QStringLiteral("personalizationContext");
const QString kTextCaseFormat = QStringLiteral("textCaseFormat");

QString formatted(const QString& text, const PreferencesStore& preferences)
{
    const QString raw = preferences.stringValue(kTextCaseFormat).value_or(QStringLiteral("Normal (no change)"));
    const std::optional<TextCaseFormat> format = textCaseFormatFromRaw(raw);
    return format ? applyTextCase(text, *format) : text;
}

} // namespace

TranslationViewModel::TranslationViewModel(TranslationServices services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_openAI(std::make_unique<OpenAIService>(m_services.configuration, &m_services.preferences))
    , m_clipboard(createDesktopClipboard())
{
}

TranslationViewModel::~TranslationViewModel() = default;

void TranslationViewModel::setInputText(const QString& text)
{
    if (text == m_inputText)
        return;
    m_inputText = text;
    emit inputTextChanged(m_inputText);
}

void TranslationViewModel::setErrorMessage(std::optional<QString> message)
{
    if (message == m_errorMessage)
        return;
    m_errorMessage = std::move(message);
    emit errorMessageChanged();
}

void TranslationViewModel::setTranslating(bool translating)
{
    if (translating == m_isTranslating)
        return;
    m_isTranslating = translating;
    emit isTranslatingChanged(m_isTranslating);
}

void TranslationViewModel::setTiming(Timing timing)
{
    m_timing = timing;
    m_openAI->setTiming(std::move(timing));
}

bool TranslationViewModel::canTranslate() const { return !m_inputText.trimmed().isEmpty() && !m_isTranslating; }

qsizetype TranslationViewModel::characterCount() const { return perceivedCharacterCount(m_inputText); }

qsizetype TranslationViewModel::wordCount() const { return tolvane::wordCount(m_inputText); }

QString TranslationViewModel::noRouteMessage()
{
    return QStringLiteral("Translation needs your own OpenAI API key (Settings → API Keys) or a signed-in account.");
}

QCoro::Task<QString> TranslationViewModel::requestTranslation(bool personalRoute, QString text, QString language,
                                                              std::optional<QString> context)
{
    if (personalRoute) {
        KeychainService* keychain = &m_services.keychain;
        // Throws KeychainError; the keyring is read on a worker, as every keyring read of the popup.
        QFuture<QString> reading = runInBackground([keychain] { return keychain->loadRequestKey(); });
        m_keyringReads.add(reading);
        const QString key = co_await reading;
        QCoro::Task<QString> request = m_openAI->translate(text, language, key, context);
        QString translation = co_await request;
        co_return translation;
    }
    QCoro::Task<QString> request = m_services.apiClient.translate(text, language, context);
    QString translation = co_await request;
    co_return translation;
}

QCoro::Task<> TranslationViewModel::translate()
{
    if (m_inputText.trimmed().isEmpty()) {
        setErrorMessage(QStringLiteral("Please enter text to translate"));
        co_return;
    }
    const PreferencesStore& preferences = m_services.preferences;
    if (preferences.boolValue(kEnableTextTranslation) == false) {
        setErrorMessage(QStringLiteral("Text Translation Window is disabled. Enable it in Settings → Translation"));
        co_return;
    }
    QString language = preferences.stringValue(kTargetLanguage).value_or(QStringLiteral("None"));
    if (language == QLatin1String("None"))
        language = QStringLiteral("English");
    std::optional<QString> context;
    if (preferences.boolValue(kEnablePersonalization).value_or(false))
        context = preferences.stringValue(kPersonalizationContext);
    QPointer<TranslationViewModel> self(this);
    KeychainService* keychain = &m_services.keychain;
    QFuture<bool> asking = runInBackground([keychain] { return keychain->isPersonalKeyActive(); });
    m_keyringReads.add(asking);
    const bool personalRoute = co_await asking;
    if (!self)
        co_return;
    if (!personalRoute && !m_services.session.hasService()) {
        setErrorMessage(NoServiceError::message()); // nothing is sent
        co_return;
    }
    if (!personalRoute && !m_services.session.isSignedIn()) {
        setErrorMessage(noRouteMessage());
        co_return;
    }

    setTranslating(true);
    setErrorMessage(std::nullopt);
    transcriptionLog().debug(QStringLiteral("🌍 Popup translating: lang=") + language + QStringLiteral(", via=")
                             + (personalRoute ? QStringLiteral("direct") : QStringLiteral("API"))
                             + QStringLiteral(", textLen=") + QString::number(characterCount())
                             + QStringLiteral(", personalized=")
                             + (context ? QStringLiteral("true") : QStringLiteral("false")));

    std::optional<QString> translation;
    QString failure;
    try {
        QCoro::Task<QString> request = requestTranslation(personalRoute, m_inputText, language, context);
        translation = co_await request;
    } catch (...) {
        failure = describeException(std::current_exception());
    }
    if (!self)
        co_return;
    if (!translation) {
        generalLog().error(QStringLiteral("❌ Translation failed: ") + failure);
        setErrorMessage(QStringLiteral("Translation failed: ") + failure);
        setTranslating(false);
        co_return;
    }

    transcriptionLog().info(QStringLiteral("✅ Translated successfully"));
    const QString output = formatted(*translation, preferences);
    HistoryItem item;
    item.originalText = m_inputText;
    item.translatedText = *translation;
    item.wasTranslated = true;
    item.sourceLanguage = QStringLiteral("Auto-detected");
    item.targetLanguage = language;
    m_services.history.addItem(item);
    setInputText(QString());
    setTranslating(false);

    const std::shared_ptr<ClipboardAccess> clipboard = m_clipboard;
    QCoro::Task<bool> copy = clipboard->setText(output, false);
    const bool copied = co_await copy;
    if (!self)
        co_return;
    if (!copied) {
        // The translation is kept in the history; the window stays open to say so.
        generalLog().error(QStringLiteral("❌ The clipboard did not take the translation"));
        setErrorMessage(QStringLiteral("Could not copy the translation to the clipboard. It is kept in the history."));
        co_return;
    }
    transcriptionLog().info(QStringLiteral("✅ Translated text copied to clipboard"));
    transcriptionLog().debug(QStringLiteral("🔄 Calling onTranslationComplete callback..."));
    if (onTranslationComplete) {
        const auto complete = onTranslationComplete; // the callback may clear itself
        complete();
        transcriptionLog().debug(QStringLiteral("✅ Window close callback executed"));
    } else {
        transcriptionLog().notice(QStringLiteral("⚠️ onTranslationComplete callback is nil, using notification fallback"));
        NotificationHub::shared().post(Notifications::hideTranslationPopup);
    }

    const Timing timing = m_timing; // the model may be gone when the pause ends
    QCoro::Task<> pause = timing.sleep(0.2);
    co_await pause;
    NotificationHub::shared().post(Notifications::showTranslationNotification,
                                   {{QStringLiteral("message"), QStringLiteral("Translation copied to clipboard")}});
}

} // namespace tolvane
