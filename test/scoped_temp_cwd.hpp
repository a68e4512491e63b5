// A fresh temporary directory that is the working directory while it lives,
// for tests of code that writes files relative to the working directory.
#ifndef ZEK_TEST__SCOPED_TEMP_CWD_HPP_
#define ZEK_TEST__SCOPED_TEMP_CWD_HPP_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace zek_test
{

class ScopedTempCwd
{
public:
  explicit ScopedTempCwd(const std::string & prefix = "zek_test")
  {
    namespace fs = std::filesystem;
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char * made = mkdtemp(buffer.data());
    if (made == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = made;
    fs::current_path(path_);
  }
  ~ScopedTempCwd()
  {
    std::error_code error;
    std::filesystem::current_path(previous_, error);
    std::filesystem::remove_all(path_, error);
  }
  ScopedTempCwd(const ScopedTempCwd &) = delete;
  ScopedTempCwd & operator=(const ScopedTempCwd &) = delete;

  const std::filesystem::path & path() const {return path_;}

private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

}  // namespace zek_test

#endif  // ZEK_TEST__SCOPED_TEMP_CWD_HPP_
