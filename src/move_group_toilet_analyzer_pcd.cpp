#include "toilet_pcd_file.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace zek_toilet
{
namespace
{

// A header is a few hundred bytes; anything much longer is not a PCD header.
constexpr std::size_t kMaxHeaderBytes = 1 << 16;
// LZF, which compresses PCD data, stores at most 264 repeated bytes in a
// 3-byte back reference: no compressed block expands more than 88 times.
constexpr std::uint64_t kMaxCompressionRatio = 100;

bool parseCount(const std::string & text, std::uint64_t & value)
{
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    return false;
  }
  errno = 0;
  char * end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') {
    return false;
  }
  value = parsed;
  return true;
}

bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t & product)
{
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return false;
  }
  product = a * b;
  return true;
}

}  // namespace

bool checkPcdFile(const std::string & path, PcdHeader & header, std::string & why)
{
  // A directory opens as a stream that never reaches its end: PCL would loop.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    why = "not a regular file";
    return false;
  }
  const std::uint64_t file_size = std::filesystem::file_size(path, error);
  if (error) {
    why = "size unknown";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot be opened";
    return false;
  }

  std::vector<std::string> fields;
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> counts;
  std::uint64_t width = 0;
  std::uint64_t height = 1;
  std::uint64_t points = 0;
  bool have_width = false;
  bool have_points = false;
  std::string data;
  std::string line;
  std::size_t consumed = 0;
  while (data.empty() && std::getline(in, line)) {
    consumed += line.size() + 1;
    if (consumed > kMaxHeaderBytes) {
      why = "header too long";
      return false;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::istringstream words(line);
    std::string key;
    if (!(words >> key) || key[0] == '#') {
      continue;
    }
    std::vector<std::string> values;
    for (std::string value; words >> value; ) {
      values.push_back(value);
    }
    if (key == "FIELDS") {
      fields = values;
    } else if (key == "SIZE" || key == "COUNT") {
      auto & target = key == "SIZE" ? sizes : counts;
      target.clear();
      for (const auto & value : values) {
        std::uint64_t n = 0;
        if (!parseCount(value, n)) {
          why = "bad " + key;
          return false;
        }
        target.push_back(n);
      }
    } else if (key == "WIDTH" || key == "HEIGHT" || key == "POINTS") {
      std::uint64_t n = 0;
      if (values.size() != 1 || !parseCount(values[0], n)) {
        why = "bad " + key;
        return false;
      }
      if (key == "WIDTH") {
        width = n;
        have_width = true;
      } else if (key == "HEIGHT") {
        height = n;
      } else {
        points = n;
        have_points = true;
      }
    } else if (key == "DATA") {
      if (values.size() != 1) {
        why = "bad DATA";
        return false;
      }
      data = values[0];
    }
  }
  if (data.empty()) {
    why = "no DATA line";
    return false;
  }
  if (data != "ascii" && data != "binary" && data != "binary_compressed") {
    why = "unknown DATA kind";
    return false;
  }
  if (fields.empty() || sizes.size() != fields.size()) {
    why = "fields and sizes do not match";
    return false;
  }
  if (counts.empty()) {
    counts.assign(fields.size(), 1);
  }
  if (counts.size() != fields.size()) {
    why = "fields and counts do not match";
    return false;
  }
  std::uint64_t point_step = 0;
  std::uint64_t values_per_point = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::uint64_t field_bytes = 0;
    if (sizes[i] == 0 || sizes[i] > 8 || counts[i] == 0 ||
      !multiply(sizes[i], counts[i], field_bytes) ||
      point_step > std::numeric_limits<std::uint32_t>::max() - field_bytes)
    {
      why = "bad field layout";
      return false;
    }
    point_step += field_bytes;
    values_per_point += counts[i];
  }
  std::uint64_t grid = 0;
  if (!have_width || !multiply(width, height, grid)) {
    why = "bad WIDTH or HEIGHT";
    return false;
  }
  if (!have_points) {
    points = grid;
  }
  if (points != grid) {
    why = "POINTS differs from WIDTH x HEIGHT";
    return false;
  }

  // What the declared points need at the least, against what the file holds
  // after its header.
  const std::uint64_t data_bytes = file_size > consumed ? file_size - consumed : 0;
  std::uint64_t needed = 0;
  bool fits = false;
  if (data == "ascii") {
    // A value is at least one character and a separator (the last one may
    // end the file without a line break).
    fits = multiply(points, values_per_point, needed) && multiply(needed, 2, needed) &&
      needed <= data_bytes + 1;
  } else if (data == "binary") {
    fits = multiply(points, point_step, needed) && needed <= data_bytes;
  } else {
    std::uint64_t bound = 0;
    fits = multiply(points, point_step, needed) &&
      multiply(data_bytes, kMaxCompressionRatio, bound) && (points == 0 || data_bytes >= 8) &&
      needed <= bound;
  }
  if (!fits) {
    why = "declares more points than the file holds";
    return false;
  }
  header.points = points;
  header.point_step = point_step;
  header.data = data;
  return true;
}

namespace
{

using LoadXyz = int (*)(const char *, pcl::PointCloud<pcl::PointXYZ> *);

// The module sits beside this library, in the build tree as after install.
LoadXyz ioModule(std::string & why)
{
  static std::once_flag once;
  static LoadXyz load = nullptr;
  static std::string failure;
  std::call_once(
    once, []() {
      Dl_info self{};
      if (dladdr(reinterpret_cast<void *>(&ioModule), &self) == 0 || self.dli_fname == nullptr) {
        failure = "cannot locate the library's own file";
        return;
      }
      const std::string module =
      (std::filesystem::path(self.dli_fname).parent_path() / "libqor_zek_pcd_io.so").string();
      void * handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char * text = dlerror();
        failure = text != nullptr ? text : "cannot load " + module;
        return;
      }
      load = reinterpret_cast<LoadXyz>(dlsym(handle, "zek_pcd_io_load_xyz"));
      if (load == nullptr) {
        failure = module + " lacks its loader";
      }
    });
  why = failure;
  return load;
}

}  // namespace

int loadPcdXyz(const std::string & path, pcl::PointCloud<pcl::PointXYZ> & cloud, std::string & why)
{
  const LoadXyz load = ioModule(why);
  if (load == nullptr) {
    return -1;
  }
  return load(path.c_str(), &cloud);
}

}  // namespace zek_toilet
