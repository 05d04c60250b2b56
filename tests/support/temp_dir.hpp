#pragma once
// A folder below /tmp that lives as long as the object, with helpers to write files into it.
#include <filesystem>
#include <string>
#include <string_view>

namespace quodex::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to `relative` (creating folders) and returns the full path.
    std::filesystem::path Write(std::string_view relative, std::string_view content) const;
    std::filesystem::path Mkdir(std::string_view relative) const;

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);

}  // namespace quodex::testing
