#pragma once

#include "transcription/TranscriptionEngine.h"

namespace tolvane {

// The language code a cloud engine sends: the one given; else, when the user speaks one of some
// languages, the one the detector hears among them (none when it cannot tell); else none.
QCoro::Task<std::optional<QString>> cloudRequestLanguage(QUrl audioFile, std::optional<QString> given,
                                                         QStringList candidates, SpokenLanguageDetector* detector,
                                                         CancellationToken cancellation);

} // namespace tolvane
