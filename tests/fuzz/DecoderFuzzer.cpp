// libFuzzer target for the decoders of bodies that come from the network. Built once per
// decoder (TOLVANE_FUZZ_DECODER picks it). Rejecting input with DecodingError is the
// expected outcome; a crash, a sanitizer report or any other exception is a bug.
#include "account/AccessToken.h"
#include "account/TokenResponse.h"
#include "core/JsonDecoding.h"
#include "transcription/OpenAIModels.h"
#include "transcription/ServiceAPIModels.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <cstdlib>

using namespace tolvane;

namespace {

void decode(const QByteArray& bytes)
{
#if TOLVANE_FUZZ_DECODER == 1
    const WhisperResponse r = WhisperResponse::decode(bytes);
    (void)r.text.size();
#elif TOLVANE_FUZZ_DECODER == 2
    const ChatResponse r = ChatResponse::decode(bytes);
    (void)r.choiceContents.size();
#elif TOLVANE_FUZZ_DECODER == 3
    const TranscribeResponse r = TranscribeResponse::decode(bytes);
    (void)r.request.has_value();
#elif TOLVANE_FUZZ_DECODER == 4
    const TranslateResponse r = TranslateResponse::decode(bytes);
    (void)r.request.has_value();
#elif TOLVANE_FUZZ_DECODER == 5
    const APIErrorResponse r = APIErrorResponse::decode(bytes);
    (void)r.code.size();
#elif TOLVANE_FUZZ_DECODER == 6
    const TokenResponse r = TokenResponse::decode(bytes);
    (void)r.accessToken.size();
#elif TOLVANE_FUZZ_DECODER == 7
    const QString token = QString::fromUtf8(bytes);
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    (void)accessToken::isExpiring(token, 300, now);
    (void)accessToken::email(token);
#else
#error "TOLVANE_FUZZ_DECODER must name a decoder"
#endif
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        decode(bytes);
    } catch (const DecodingError&) {
        // Rejected, as it should be.
    } catch (...) {
        std::abort();
    }
    return 0;
}
