#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::server {

struct FormPart {
    std::string name;
    std::optional<std::string> fileName;
    std::string contentType;
    std::string_view data; // a view into the parsed body
};

// The boundary of a "multipart/form-data; boundary=..." content type; none for anything else.
std::optional<std::string> multipartBoundary(const std::string& contentType);

// The parts of a multipart/form-data body; none when the body is malformed (missing
// delimiters, parts without a form-data name, unterminated headers, too many parts).
std::optional<std::vector<FormPart>> parseMultipartForm(std::string_view body, const std::string& boundary);

// The media type of a Content-Type value in lower case, without parameters.
std::string mediaType(const std::string& contentType);

} // namespace tolvane::server
