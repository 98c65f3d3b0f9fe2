#include "support/TestModels.h"

#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tolvane::test {

namespace {

std::vector<std::string> modelFolders()
{
    std::vector<std::string> folders;
    if (const char* given = std::getenv("TOLVANE_TEST_MODELS"); given && *given)
        folders.emplace_back(given);
    folders.push_back(sharedDir().toStdString() + "/models");
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        folders.push_back(std::string(data) + "/tolvane/models");
    else if (const char* home = std::getenv("HOME"); home && *home)
        folders.push_back(std::string(home) + "/.local/share/tolvane/models");
    return folders;
}

} // namespace

std::string findModel(std::initializer_list<std::string> files)
{
    for (const auto& folder : modelFolders())
        for (const auto& file : files)
            if (std::filesystem::is_regular_file(folder + "/" + file))
                return folder + "/" + file;
    return {};
}

std::string missingModelMessage(std::initializer_list<std::string> files)
{
    std::string names;
    for (const auto& file : files)
        names += (names.empty() ? "" : " or ") + file;
    return "no trained model " + names + " in TOLVANE_TEST_MODELS, ../shared/models or the managed model folder; "
           "fetch one with `tolvane transcribe --download` or point TOLVANE_TEST_MODELS at a folder of ggml models";
}

bool modelsRequired()
{
    const char* required = std::getenv("TOLVANE_REQUIRE_TEST_MODELS");
    return required && std::string(required) == "1";
}

} // namespace tolvane::test
