#pragma once
// A scratch folder for a test's files, removed with everything in it at the end.

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace clitest {

class TempDir {
 public:
  // A name no one else holds, as mkdtemp(3) makes it, on any system: created, or tried again.
  TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int tries = 0; tries < 100; ++tries) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() /
          ("corvane-dio-" + std::to_string(random() % 1000000000));
      std::error_code failed;
      if (std::filesystem::create_directory(candidate, failed)) {
        path_ = candidate.string();
        return;
      }
    }
    throw std::runtime_error("cannot make a scratch folder");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` (any bytes, NULs included) to the file `name`; its path.
  std::string write(std::string_view name, std::string_view content) const {
    const std::string target = file(name);
    std::ofstream(target, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return target;
  }

 private:
  std::string path_;
};

}  // namespace clitest
