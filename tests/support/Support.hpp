#pragma once

// Small fixtures shared by the tests: a scratch folder, file helpers and a child process
// whose standard streams the test drives.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view text);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on its standard input and collects both output streams.
// `env` entries of the form NAME=VALUE are added to (or replace) the inherited ones.
ProcessResult runProcess(const std::vector<std::string>& argv, std::string_view input = {},
                         const std::vector<std::string>& env = {});

// Runs `script` with /bin/sh -c.
ProcessResult runShell(std::string_view script, std::string_view input = {},
                       const std::vector<std::string>& env = {});

}  // namespace vesk::test
