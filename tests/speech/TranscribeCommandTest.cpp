// `tolvane transcribe` as users run it: the built executable, real files, exit codes and output.
#include "TestModelWriter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

struct CommandRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class TranscribeCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory = fs::temp_directory_path() / ("tolvane-cli-" + std::to_string(::getpid()));
        fs::create_directories(directory);
        tolvane::speech::testmodel::TestModelSpec spec;
        ASSERT_TRUE(tolvane::speech::testmodel::writeTestModel(spec, (directory / "model.bin").string()));
        ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + (directory / "tone.wav").string() + " synth 2 sine 300 vol 0.3").c_str()), 0);
        std::ofstream(directory / "bad-model.bin") << "not a model";
    }
    static void TearDownTestSuite() { fs::remove_all(directory); }

    static CommandRun run(const std::string& arguments)
    {
        const char* build = std::getenv("TOLVANE_BUILD_DIR");
        const std::string executable = std::string(build ? build : "build") + "/src/app/tolvane";
        const std::string errFile = (directory / "stderr.txt").string();
        // No display: the subcommand must not need one.
        const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= " + executable + " transcribe " + arguments + " 2>" + errFile;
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
        {path("tone.wav") + " --model", 2, "--model needs a path"},
        {path("missing.wav") + model, 1, "missing.wav"},
        {path("tone.wav") + " --model " + path("nowhere.bin"), 1, "nowhere.bin"},
        {path("tone.wav") + " --model " + path("bad-model.bin"), 1, "not a ggml Whisper model"},
        {path("tone.wav") + " --language xx" + model, 1, "unknown language code 'xx'"},
        {path("bad-model.bin") + model, 1, "cannot decode audio file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const CommandRun r = run(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(TranscribeCommand, printsJsonWithSegmentsAndTokens)
{
    const CommandRun r = run(path("tone.wav") + " --model " + path("model.bin") + " --json --tokens --no-fallback --language de --threads 1");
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
