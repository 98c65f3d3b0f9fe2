#include "app/TranscribeCommand.h"

#include "core/BlockingWait.h"
#include "core/FileError.h"
#include "core/Logger.h"
#include "core/PreferencesStore.h"
#include "platform/UniqueFd.h"
#include "speech/AudioDecoder.h"
#include "speech/Blas.h"
#include "speech/KernelChoice.h"
#include "speech/SpeechError.h"
#include "speech/Transcriber.h"
#include "speech/WhisperModel.h"
#include "transcription/ModelDownloader.h"
#include "transcription/ModelLibrary.h"
#include "transcription/OnDeviceTranscriptionEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tolvane {

namespace {

constexpr const char* usageText =
    "usage: tolvane transcribe FILE|- [--model NAME|PATH] [--language CODE] [--json] [--tokens]\n"
    "                          [--beam-size N] [--no-fallback] [--no-timestamps] [--threads N]\n"
    "                          [--prompt TEXT] [--download] [--verbose] [--engine on-device|openai|cloud]\n"
    "                          [--max-seconds N]\n"
    "       tolvane transcribe [--model NAME] --download\n"
    "Transcribes an audio file (- reads standard input) with the on-device Whisper model and\n"
    "prints the text.\n"
    "  --model NAME|PATH a published model by name (tiny, base or small, with .en for English\n"
    "                    only and -q5_1 or -q8_0 for a quantized file: base.en-q5_1), kept in\n"
    "                    $XDG_DATA_HOME/tolvane/models, or a ggml Whisper model file (default:\n"
    "                    the model chosen in Settings, else the one recommended for this machine)\n"
    "  --download        fetch the named model first when it is missing or damaged\n"
    "                    (alone: only fetch it)\n"
    "  --language CODE   spoken language, for example en or de (default: detected)\n"
    "  --json            print {\"text\", \"language\", \"segments\": [{\"start\", \"end\", \"text\"}]}\n"
    "  --tokens          with --json, add each segment's token ids\n"
    "  --prompt TEXT     words and names to expect, given to the model as its initial prompt\n"
    "  --beam-size N     beam search with N beams at temperature 0 (default 1: greedy)\n"
    "  --no-fallback     one pass at temperature 0 per window, no threshold-based retries or skipping\n"
    "                    (windows without any speech are skipped all the same)\n"
    "  --no-timestamps   decode without timestamp tokens\n"
    "  --threads N       worker threads (default 2)\n"
    "  --max-seconds N   refuse audio longer than N seconds (default 7200); standard input is\n"
    "                    taken up to the bytes that much audio can fill\n"
    "  --verbose         also print progress messages, the audio decoder's notes and the kernels that run\n";

struct Arguments {
    std::string file;
    std::string model;                  // a path
    std::optional<ModelFile> published; // the catalogue model the path belongs to
    std::optional<std::string> language;
    std::string prompt;
    bool json = false;
    bool tokens = false;
    bool noFallback = false;
    bool noTimestamps = false;
    bool download = false;
    bool verbose = false;
    int threads = 2;
    int beamSize = 1;
    long maxSeconds = 7200;
};

// Standard input may hold this many bytes per second of the longest audio accepted: 16-bit
// stereo at 48 kHz, more than any compressed stream and most uncompressed ones need.
constexpr std::int64_t standardInputBytesPerSecond = 48000 * 2 * 2;

std::string managedPath(const ModelFile& model)
{
    return QDir(ModelCatalog::modelsDirectory()).filePath(model.fileName).toStdString();
}

// The catalogue model chosen in Settings, else the one recommended for this machine.
const ModelFile& chosenModel()
{
    const auto name = PreferencesStore::standard().stringValue(ModelLibrary::chosenModelKey);
    const ModelFile* chosen = ModelCatalog::published().find(name.value_or(QString()));
    return chosen ? *chosen : ModelCatalog::published().recommended();
}

std::string publishedNames()
{
    std::string names;
    for (const ModelFile& model : ModelCatalog::published().models())
        names += (names.empty() ? "" : " ") + model.name.toStdString();
    return names;
}

// Fetches the model when it is missing, printing the progress; false on failure.
bool downloadModel(const ModelFile& model)
{
    int argc = 1;
    char name[] = "tolvane";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    ModelDownloader downloader;
    QObject::connect(&downloader, &ModelDownloader::progressChanged, [&](qint64 bytes, qint64, double fraction) {
        std::fprintf(stderr, "\rDownloading %s: %3d%% (%lld MB)", qPrintable(model.fileName), int(fraction * 100),
                     static_cast<long long>(bytes / (1024 * 1024)));
    });
    try {
        waitForTask(downloader.ensureModel(model, ModelCatalog::downloadUrl(model.fileName),
                                           ModelCatalog::modelsDirectory(), {}, ModelDownloader::Verification::checksum));
    } catch (const Error& error) {
        std::cerr << "\ntolvane transcribe: " << model.fileName.toStdString() << ": "
                  << error.localizedDescription().toStdString() << "\n";
        return false;
    }
    std::cerr << "\n";
    return true;
}

// Parses the arguments; on failure prints why and returns none.
std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments arguments;
    auto fail = [](const std::string& message) -> std::optional<Arguments> {
        std::cerr << "tolvane transcribe: " << message << "\n" << usageText;
        return std::nullopt;
    };
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        if (argument == "--json") {
            arguments.json = true;
        } else if (argument == "--tokens") {
            arguments.tokens = true;
        } else if (argument == "--no-fallback") {
            arguments.noFallback = true;
        } else if (argument == "--no-timestamps") {
            arguments.noTimestamps = true;
        } else if (argument == "--download") {
            arguments.download = true;
        } else if (argument == "--verbose") {
            arguments.verbose = true;
        } else if (argument == "--beam-size") {
            std::string text;
            if (!value(text))
                return fail("--beam-size needs a number");
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            if (!end || *end != '\0' || n < 1 || n > 16)
                return fail("--beam-size must be a number from 1 to 16");
            arguments.beamSize = static_cast<int>(n);
        } else if (argument == "--engine") {
            // openai and cloud are handled by the cloud commands before this one runs.
            std::string engine;
            if (!value(engine) || (engine != "on-device" && engine != "onDevice"))
                return fail("--engine must be on-device, openai or cloud");
        } else if (argument == "--prompt") {
            if (!value(arguments.prompt))
                return fail("--prompt needs a text");
        } else if (argument == "--model") {
            if (!value(arguments.model))
                return fail("--model needs a model name or a path");
        } else if (argument == "--language") {
            std::string code;
            if (!value(code) || code.empty())
                return fail("--language needs a code");
            const auto& codes = speech::whisperLanguageCodes();
            if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
                std::string accepted;
                for (const auto c : codes)
                    accepted += (accepted.empty() ? "" : " ") + std::string(c);
                return fail("unknown language code '" + code + "'; the accepted codes are: " + accepted);
            }
            arguments.language = code;
        } else if (argument == "--threads") {
            std::string text;
            if (!value(text))
                return fail("--threads needs a number");
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            if (!end || *end != '\0' || n < 1 || n > 64)
                return fail("--threads must be a number from 1 to 64");
            arguments.threads = static_cast<int>(n);
        } else if (argument == "--max-seconds") {
            std::string text;
            if (!value(text))
                return fail("--max-seconds needs a number");
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            if (!end || *end != '\0' || n < 1 || n > 24 * 3600)
                return fail("--max-seconds must be a number from 1 to 86400");
            arguments.maxSeconds = n;
        } else if (argument == "-h" || argument == "--help") {
            std::cout << usageText;
            std::exit(0);
        } else if (argument.starts_with("-") && argument.size() > 1) { // "-" alone is standard input
            return fail("unknown option " + std::string(argument));
        } else if (arguments.file.empty()) {
            arguments.file = argument;
        } else {
            return fail("only one audio file may be given");
        }
    }
    if (arguments.file.empty() && !arguments.download)
        return fail("no audio file given");
    if (arguments.tokens && !arguments.json)
        return fail("--tokens adds token ids to the JSON output; give --json as well");
    // A published model's name stands for its file in the models folder; anything else is a path.
    const ModelFile* named = arguments.model.empty() ? &chosenModel()
                                                     : ModelCatalog::published().find(QString::fromStdString(arguments.model));
    if (named) {
        arguments.published = *named;
        arguments.model = managedPath(*named);
    } else if (arguments.download) {
        return fail("--download fetches a published model: give its name with --model (one of " + publishedNames() + ")");
    }
    return arguments;
}

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string seconds(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\n\r");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\n\r") - begin + 1);
}

std::string toJson(const speech::TranscriptionResult& result, bool withTokens)
{
    std::ostringstream out;
    out << "{\"text\": " << jsonString(trimmed(result.text)) << ", \"language\": " << jsonString(result.language)
        << ", \"segments\": [";
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        const auto& segment = result.segments[i];
        out << (i ? ", " : "") << "{\"start\": " << seconds(segment.start) << ", \"end\": " << seconds(segment.end)
            << ", \"text\": " << jsonString(segment.text);
        if (withTokens) {
            out << ", \"tokens\": [";
            for (std::size_t t = 0; t < segment.tokens.size(); ++t)
                out << (t ? ", " : "") << segment.tokens[t];
            out << "]";
        }
        out << "}";
    }
    out << "]}";
    return out.str();
}

// Standard input copied into a file without a name (gone when the process ends, however it
// ends): the audio is read more than once and FFmpeg needs to probe it. Its path works while
// the descriptor is open.
class StandardInputCopy {
public:
    enum class Outcome { copied, empty, tooLong, failed };

    Outcome copy(std::int64_t maxBytes)
    {
        const QByteArray folder = QFile::encodeName(QDir::tempPath());
        m_fd.reset(::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!m_fd.valid()) {
            // A file system without unnamed files: a named one, removed at once.
            QByteArray name = folder + "/tolvane-stdin-XXXXXX";
            m_fd.reset(::mkostemp(name.data(), O_CLOEXEC));
            if (!m_fd.valid() || ::unlink(name.constData()) != 0)
                return Outcome::failed;
        }
        std::vector<char> buffer(1 << 16);
        std::int64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return Outcome::failed;
            }
            total += n;
            if (total > maxBytes)
                return Outcome::tooLong;
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::write(m_fd.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
                if (w < 0 && errno != EINTR)
                    return Outcome::failed;
                written += std::max<ssize_t>(w, 0);
            }
        }
        return total == 0 ? Outcome::empty : Outcome::copied;
    }

    std::string path() const { return m_fd.valid() ? "/proc/self/fd/" + std::to_string(m_fd.get()) : std::string(); }

private:
    UniqueFd m_fd;
};

// Audio up to this length is kept from the check and transcribed from memory; longer audio is
// decoded again as it is transcribed.
constexpr std::size_t keptSamplesLimit = 60 * speech::sampleRate;

// Decodes the audio once to the end, or until it proves longer than `maxSeconds` (decoded
// samples, not what a header claims), so that a file without audio or too long fails before
// the model is loaded. Returns the samples when there are at most keptSamplesLimit of them.
std::vector<float> checkAudio(const std::string& path, const std::string& shownName, long maxSeconds)
{
    speech::AudioFileReader reader(path);
    std::vector<float> kept;
    std::vector<float> piece(1 << 16);
    const auto maxSamples = static_cast<std::size_t>(maxSeconds) * speech::sampleRate;
    std::size_t total = 0;
    for (std::size_t n; (n = reader.read(piece)) > 0;) {
        total += n;
        if (total > maxSamples)
            throw speech::SpeechError(speech::SpeechError::Kind::audioDecodeFailed,
                                      shownName + " is longer than the --max-seconds limit of "
                                          + std::to_string(maxSeconds) + " s");
        if (total <= keptSamplesLimit)
            kept.insert(kept.end(), piece.begin(), piece.begin() + static_cast<long>(n));
        else
            std::vector<float>().swap(kept);
    }
    if (total == 0)
        throw speech::SpeechError(speech::SpeechError::Kind::audioDecodeFailed, shownName + " holds no audio");
    return kept;
}

// Writes the whole result or reports why it could not (a full disk, a closed pipe).
bool writeResult(const std::string& text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return true;
    std::cerr << "tolvane transcribe: cannot write the result: " << std::strerror(errno ? errno : EIO) << "\n";
    return false;
}

} // namespace

int runTranscribeCommand(int argc, char** argv)
{
    const auto arguments = parse(argc, argv);
    if (!arguments)
        return 2;
    Logger::setStderrThreshold(arguments->verbose ? LogLevel::Debug : LogLevel::Error);
    speech::setAudioDecoderLogging(arguments->verbose);
    if (arguments->download && !downloadModel(*arguments->published))
        return 1;
    if (arguments->file.empty())
        return 0; // only the download was asked for
    StandardInputCopy standardInput;
    try {
        std::string path = arguments->file;
        if (path == "-") {
            const std::int64_t maxBytes = std::int64_t(arguments->maxSeconds) * standardInputBytesPerSecond;
            switch (standardInput.copy(maxBytes)) {
            case StandardInputCopy::Outcome::copied: break;
            case StandardInputCopy::Outcome::empty:
                std::cerr << "tolvane transcribe: standard input holds no audio\n";
                return 1;
            case StandardInputCopy::Outcome::tooLong:
                std::cerr << "tolvane transcribe: standard input holds more than " << maxBytes
                          << " bytes, more than the --max-seconds limit of " << arguments->maxSeconds
                          << " s of audio can fill (give a larger limit, or the file's path)\n";
                return 1;
            case StandardInputCopy::Outcome::failed:
                std::cerr << "tolvane transcribe: cannot read standard input into a temporary file: "
                          << std::strerror(errno) << "\n";
                return 1;
            }
            path = standardInput.path();
        }
        // The matrix library takes a while to load: it loads while the audio is checked and the
        // model mapped.
        std::optional<speech::blas::BackgroundLoad> blasLoading(std::in_place);
        const std::vector<float> samples = checkAudio(path, path == arguments->file ? "the audio file " + path : "standard input", arguments->maxSeconds);
        if (const auto problem = notARegularFile(QString::fromStdString(arguments->model))) {
            std::cerr << "tolvane transcribe: the model " << arguments->model << " " << problem->toStdString();
            if (!QFileInfo::exists(QString::fromStdString(arguments->model)))
                std::cerr << (arguments->published ? " (run `tolvane transcribe --model " + arguments->published->name.toStdString()
                                                         + " --download` to fetch it, or give --model PATH)"
                                                   : " (give a file, or the name of a published model: " + publishedNames() + ")");
            std::cerr << "\n";
            return 1;
        }
        const auto model = speech::WhisperModel::load(arguments->model);
        const std::optional<QString> language =
            arguments->language ? std::optional(QString::fromStdString(*arguments->language)) : std::nullopt;
        TranscriptionHints hints;
        hints.vocabulary = QString::fromStdString(arguments->prompt);
        speech::DecodingOptions options = OnDeviceTranscriptionEngine::decodingOptions(language, arguments->threads, hints);
        options.timestamps = !arguments->noTimestamps;
        options.fallback = !arguments->noFallback;
        options.beamSize = arguments->beamSize;
        blasLoading.reset();
        speech::Transcriber transcriber(model, options);
        if (arguments->verbose)
            std::cerr << "tolvane transcribe: kernels: " << speech::kernels::kernelDescription() << "\n";
        const auto result = samples.empty() ? transcriber.transcribeFile(path) : transcriber.transcribe(samples);
        return writeResult((arguments->json ? toJson(result, arguments->tokens) : trimmed(result.text)) + "\n") ? 0 : 1;
    } catch (const speech::SpeechError& error) {
        std::string message = error.what();
        const std::string copy = standardInput.path();
        if (const auto at = message.find(copy); !copy.empty() && at != std::string::npos)
            message.replace(at, copy.size(), "standard input");
        std::cerr << "tolvane transcribe: " << message << "\n";
        return 1;
    } catch (const std::bad_alloc&) {
        std::cerr << "tolvane transcribe: out of memory\n";
        return 1;
    }
}

} // namespace tolvane
