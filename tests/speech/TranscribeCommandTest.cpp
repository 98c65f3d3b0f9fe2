// `tolvane transcribe` as users run it: the built executable, real files, exit codes and output.
#include "TestModelWriter.h"
#include "speech/KernelChoice.h"
#include "support/TestModels.h"
#include "support/WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct CommandRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A 16 kHz 16-bit WAV header for `channels`, followed by `bytes` of samples.
void writeWavHeader(const fs::path& path, uint16_t channels, uint32_t bytes)
{
    std::ofstream(path, std::ios::binary) << tolvane::test::pcmWav(16000, channels, std::string(bytes, '\x11'));
}

class TranscribeCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory = fs::temp_directory_path() / ("tolvane-cli-" + std::to_string(::getpid()));
        fs::create_directories(directory);
        tolvane::speech::testmodel::TestModelSpec dims;
        ASSERT_TRUE(tolvane::speech::testmodel::writeTestModel(dims, (directory / "model.bin").string()));
        ASSERT_EQ(std::system(("sox -R -n -r 16000 -c 1 -b 16 " + (directory / "tone.wav").string() + " synth 2 sine 300 vol 0.3").c_str()), 0);
        // A tone that swells and fades passes the voice gate, so the decoder runs on it.
        ASSERT_EQ(std::system(("sox -R -n -r 16000 -c 1 -b 16 " + (directory / "pulsed.wav").string()
                               + " synth 2 sine 300 vol 0.3 tremolo 2 100").c_str()), 0);
        std::ofstream(directory / "bad-model.bin") << "not a model";
        writeWavHeader(directory / "header-only.wav", 1, 0);
        std::ofstream(directory / "garbage.m4a") << "this is not audio at all";
        writeWavHeader(directory / "no-channels.wav", 0, 16000);
        ASSERT_EQ(::mkfifo((directory / "fifo.bin").c_str(), 0600), 0);
        // A header that says 1 Hz: 100,000 samples claim more than a day of audio.
        std::ofstream(directory / "one-hertz.wav", std::ios::binary) << tolvane::test::pcmWav(1, 1, std::string(200000, '\x11'));
    }
    static void TearDownTestSuite() { fs::remove_all(directory); }

    static CommandRun run(const std::string& arguments, const std::string& environment = {})
    {
        const char* build = std::getenv("TOLVANE_BUILD_DIR");
        const std::string executable = std::string(build ? build : "build") + "/src/app/tolvane";
        const std::string errFile = (directory / "stderr.txt").string();
        // No display: the subcommand must not need one.
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= TOLVANE_OPENAI_BASE_URL=http://127.0.0.1:1 "
            + environment + " " + executable + " transcribe " + arguments + " 2>" + errFile;
        CommandRun result;
        FILE* pipe = ::popen(command.c_str(), "r");
        std::array<char, 4096> buffer{};
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            result.out.append(buffer.data(), n);
        const int status = ::pclose(pipe);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::stringstream err;
        err << std::ifstream(errFile).rdbuf();
        result.err = err.str();
        return result;
    }

    static std::string path(const char* name) { return (directory / name).string(); }
    static inline fs::path directory;
};

} // namespace

TEST_F(TranscribeCommand, failsClearlyOnBadInput)
{
    const std::string model = " --model " + path("model.bin");
    const struct {
        std::string arguments;
        int exitCode;
        const char* mentions;
    } cases[] = {
        {"", 2, "no audio file given"},
        {path("tone.wav") + " --threads 0" + model, 2, "--threads"},
        {path("tone.wav") + " --bogus" + model, 2, "unknown option --bogus"},
        {path("tone.wav") + " --model", 2, "--model needs a model name or a path"},
        {path("tone.wav") + " --model nonsense", 1, "give a file, or the name of a published model: tiny-q5_1 "},
        {"--model " + path("model.bin") + " --download", 2, "--download fetches a published model"},
        {path("tone.wav") + model + " --prompt", 2, "--prompt needs a text"},
        {path("missing.wav") + model, 1, "missing.wav"},
        {path("tone.wav") + " --model " + path("nowhere.bin"), 1, "nowhere.bin does not exist"},
        // Something that is not a file is named for what it is, and never read.
        {path("tone.wav") + " --model " + path("fifo.bin"), 1, "fifo.bin is a named pipe (FIFO)"},
        {path("tone.wav") + " --model " + directory.string(), 1, "is a directory"},
        {path("tone.wav") + " --model /dev/zero", 1, "/dev/zero is a character device"},
        // Length is counted in decoded samples, whatever a header claims.
        {path("one-hertz.wav") + model, 1, "one-hertz.wav is longer than the --max-seconds limit of 7200 s"},
        {path("tone.wav") + " --max-seconds 1" + model, 1, "tone.wav is longer than the --max-seconds limit of 1 s"},
        {path("tone.wav") + " --max-seconds 0" + model, 2, "--max-seconds must be a number from 1 to 86400"},
        {"- --max-seconds 1" + model + " < " + path("one-hertz.wav"), 1,
         "standard input holds more than 192000 bytes, more than the --max-seconds limit of 1 s"},
        {path("tone.wav") + " --model " + path("bad-model.bin"), 1, "not a ggml Whisper model"},
        {path("tone.wav") + " --language xx" + model, 2, "unknown language code 'xx'; the accepted codes are: en zh de"},
        {path("tone.wav") + " --tokens" + model, 2, "give --json as well"},
        {path("tone.wav") + " --beam-size 0" + model, 2, "--beam-size must be a number from 1 to 16"},
        {path("tone.wav") + " --engine openai --json", 2, "--json works with the on-device engine only"},
        {path("tone.wav") + " --engine cloud --verbose", 2, "--verbose works with the on-device engine only"},
        {path("bad-model.bin") + model, 1, "cannot decode audio file"},
        // The audio is checked before the model: these name the audio, not the missing model.
        {path("header-only.wav") + " --model " + path("nowhere.bin"), 1, "header-only.wav holds no audio"},
        {path("no-channels.wav") + " --model " + path("nowhere.bin"), 1, "no-channels.wav"},
        {"- --model " + path("nowhere.bin") + " < /dev/null", 1, "standard input holds no audio"},
        {path("tone.wav") + model + " > /dev/full", 1, "cannot write the result: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandRun r = run(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(TranscribeCommand, usesTheManagedModelAndFetchesItOnRequest)
{
    // A fresh user: nothing downloaded, and a model repository that does not answer.
    fs::create_directories(directory / "config/tolvane");
    std::ofstream(directory / "config/tolvane/defaults.json")
        << R"({"format": 1, "values": {"modelRepositoryURL": {"string": "http://127.0.0.1:1/{file}"}}})";
    const std::string environment = "XDG_DATA_HOME=" + path("data") + " XDG_CONFIG_HOME=" + path("config");

    const CommandRun missing = run(path("tone.wav"), environment);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("the model " + path("data") + "/tolvane/models/ggml-"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find(" does not exist"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("--download"), std::string::npos) << missing.err;

    // A published model by name: its file in the models folder, fetched from the repository.
    const CommandRun named = run(path("tone.wav") + " --model small.en-q8_0", environment);
    EXPECT_EQ(named.exitCode, 1);
    EXPECT_NE(named.err.find("the model " + path("data") + "/tolvane/models/ggml-small.en-q8_0.bin does not exist"), std::string::npos)
        << named.err;
    EXPECT_NE(named.err.find("`tolvane transcribe --model small.en-q8_0 --download`"), std::string::npos) << named.err;

    const CommandRun download = run("--download", environment);
    EXPECT_EQ(download.exitCode, 1);
    EXPECT_NE(download.err.find("cannot reach 127.0.0.1"), std::string::npos) << download.err;
    const CommandRun namedDownload = run("--model tiny.en-q5_1 --download", environment);
    EXPECT_EQ(namedDownload.exitCode, 1);
    EXPECT_NE(namedDownload.err.find("ggml-tiny.en-q5_1.bin: Could not download"), std::string::npos) << namedDownload.err;
    for (const auto& entry : fs::directory_iterator(directory / "data/tolvane/models"))
        EXPECT_NE(entry.path().extension(), ".bin") << "a model that never arrived must not look present";
}

TEST_F(TranscribeCommand, printsJsonWithSegmentsAndTokens)
{
    const CommandRun r = run(path("pulsed.wav") + " --model " + path("model.bin") + " --json --tokens --no-fallback --language de --threads 1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"text\": \"", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"language\": \"de\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"segments\": ["), std::string::npos) << r.out;
    if (r.out.find("\"start\": ") != std::string::npos) {
        EXPECT_NE(r.out.find("\"tokens\": ["), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.back(), '\n');

    const CommandRun plain = run(path("tone.wav") + " --model " + path("model.bin") + " --no-timestamps --no-fallback");
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out.find('{'), std::string::npos);
}

// Standard input is a file like any other; the audio decoder's and the log's chatter stays off
// stderr unless asked for.
TEST_F(TranscribeCommand, readsStandardInputAndKeepsStderrQuiet)
{
    const std::string model = " --model " + path("model.bin") + " --no-fallback --threads 1";
    const CommandRun piped = run("-" + model + " < " + path("tone.wav"));
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.err, "");

    const CommandRun quiet = run(path("garbage.m4a") + model);
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err; // only our own line
    const CommandRun verbose = run(path("garbage.m4a") + model + " --verbose");
    EXPECT_GT(std::count(verbose.err.begin(), verbose.err.end(), '\n'), 1) << verbose.err; // FFmpeg's notes too

    // --verbose names the kernels chosen for this processor, whatever OPENBLAS_CORETYPE says.
    const CommandRun kernels = run(path("tone.wav") + model + " --verbose", "OPENBLAS_CORETYPE=Prescott");
    EXPECT_EQ(kernels.exitCode, 0) << kernels.err;
    const std::string expected = "tolvane transcribe: kernels: " + tolvane::speech::kernels::kernelDescription() + "\n";
    EXPECT_NE(kernels.err.find(expected), std::string::npos) << kernels.err;
}

// The copy of standard input never shows up as a file, so nothing is left behind, even when the
// command is ended by a signal in the middle of reading.
TEST_F(TranscribeCommand, standardInputLeavesNoFileBehindWhenKilled)
{
    const fs::path tmp = directory / "tmp-of-stdin";
    fs::create_directories(tmp);
    const char* build = std::getenv("TOLVANE_BUILD_DIR");
    const std::string executable = std::string(build ? build : "build") + "/src/app/tolvane";
    const std::string model = path("model.bin");
    const std::string tmpVariable = "TMPDIR=" + tmp.string();
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::close(input[0]);
        ::close(input[1]);
        ::putenv(const_cast<char*>(tmpVariable.c_str()));
        ::execl(executable.c_str(), "tolvane", "transcribe", "-", "--model", model.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    // Half a megabyte of a WAV that never ends: once written, most of it has been copied.
    const std::string header = tolvane::test::pcmWav(16000, 1, std::string(512 * 1024, '\0'));
    ASSERT_EQ(::write(input[1], header.data(), header.size()), static_cast<ssize_t>(header.size()));
    ::usleep(200 * 1000);
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(input[1]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "ended by the signal while reading";
    EXPECT_TRUE(fs::is_empty(tmp)) << "nothing left in the temporary folder";
}

// --prompt gives the model the words to expect: a name it misspells on its own comes out as given.
TEST_F(TranscribeCommand, promptSpellsTheNamesItGives)
{
    TOLVANE_FIND_MODEL(base, "ggml-base-q5_1.bin", "ggml-base.bin");
    const std::string wav = path("names.wav"), raw = path("names-raw.wav");
    ASSERT_EQ(std::system(("espeak-ng -v en-us -s 150 -w " + raw
                           + " 'Our new dashboard is called Zyntrax and it runs on Kubernetes.' && sox -R " + raw
                           + " -r 16000 -c 1 -b 16 " + wav).c_str()),
              0);
    const std::string arguments = wav + " --model " + base + " --language en";
    const CommandRun alone = run(arguments);
    const CommandRun prompted = run(arguments + " --prompt 'Zyntrax, Tolvane'");
    ASSERT_EQ(alone.exitCode, 0) << alone.err;
    ASSERT_EQ(prompted.exitCode, 0) << prompted.err;
    EXPECT_EQ(alone.out.find("Zyntrax"), std::string::npos) << alone.out;
    EXPECT_NE(prompted.out.find("Zyntrax"), std::string::npos) << prompted.out;
}
