#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tolvane {

// The command line's way to the cloud:
//   tolvane transcribe FILE --engine openai|cloud [--language CODE]
//   tolvane translate TEXT --to LANGUAGE [--context TEXT]
// Results go to standard output; failures print their description to standard error and
// exit non-zero.

// True for `translate ...` and for `transcribe ... --engine openai|cloud`.
bool isCloudCommand(const QStringList& arguments);

// Creates the application object and runs the command named by argv.
int runCloudCommand(int argc, char** argv);

// These expect a running application object; `args` exclude the program and command names.
int runCloudTranscribe(const QString& file, const QString& engine, const std::optional<QString>& languageCode,
                       const QString& prompt = {});
int runTranslateCommand(const QStringList& args);

} // namespace tolvane
