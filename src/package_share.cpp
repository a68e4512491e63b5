// Makes the node's package "nimbulon_zek" findable through ament_index without
// a hand-set AMENT_PREFIX_PATH: when the library is loaded it looks beside
// itself for an ament prefix that indexes the package (<prefix>/lib holds the
// installed library; a build tree keeps its prefix in <build>/ament_prefix)
// and appends the first one found, unless the package is already indexed.
// This runs while the program is still single-threaded (static
// initialisation), so changing the environment is safe.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace
{
const char * const kPackage = "nimbulon_zek";

bool indexes(const std::filesystem::path & prefix)
{
  std::error_code ec;
  return std::filesystem::exists(prefix / "share/ament_index/resource_index/packages" / kPackage, ec);
}

bool alreadyIndexed(const std::string & paths)
{
  std::size_t start = 0;
  while (start <= paths.size()) {
    const std::size_t end = paths.find(':', start);
    const std::string one = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!one.empty() && indexes(one)) {
      return true;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

void registerOwnPrefix()
{
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&registerOwnPrefix), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  std::error_code ec;
  const std::filesystem::path library = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) {
    return;
  }
  const char * current = std::getenv("AMENT_PREFIX_PATH");
  const std::string paths = current ? current : "";
  if (alreadyIndexed(paths)) {
    return;
  }
  const std::filesystem::path base = library.parent_path().parent_path();
  for (const auto & prefix : {base, base / "ament_prefix"}) {
    if (indexes(prefix)) {
      const std::string value = paths.empty() ? prefix.string() : paths + ":" + prefix.string();
      setenv("AMENT_PREFIX_PATH", value.c_str(), 1);
      return;
    }
  }
}

struct Registration
{
  Registration() {registerOwnPrefix();}
} registration;
}  // namespace
