#pragma once
// Content types of what the portal sends: by file name extension, or sniffed from the first
// bytes when the extension says nothing (the algorithm browsers use, so both sides agree).
#include <map>
#include <string>
#include <string_view>

namespace quodex::web {

class MimeTypes {
  public:
    // The common web types, text types with "; charset=utf-8".
    MimeTypes();

    // Registers (or replaces) the type of an extension written with its dot (".json").
    void Add(std::string ext, std::string type);
    // The type of `ext` (exact first, then in lower case); "" when unknown.
    std::string ByExtension(std::string_view ext) const;

  private:
    std::map<std::string, std::string, std::less<>> types_;
};

// Looks at no more than the first 512 bytes; "application/octet-stream" when nothing fits.
std::string DetectContentType(std::string_view data);

// The extension of the last path element, with its dot ("" when it has none).
std::string_view Extension(std::string_view path);

}  // namespace quodex::web
