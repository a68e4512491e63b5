#ifndef ZEK__TOILET_PCD_FILE_HPP_
#define ZEK__TOILET_PCD_FILE_HPP_

// Seat cloud files: a check of a PCD file's header against the file itself,
// and the load through PCL's io library, which lives in a module of its own.

#include <cstdint>
#include <string>

namespace pcl
{
struct PointXYZ;
template<typename PointT> class PointCloud;
}  // namespace pcl

namespace zek_toilet
{

/// What the header of a PCD file declares, once it has been found consistent
/// with the file's size.
struct PcdHeader
{
  std::uint64_t points = 0;
  std::uint64_t point_step = 0;
  std::string data;   // "ascii", "binary" or "binary_compressed"
};

/// Reads the header itself (PCL's reader would size its buffers from the
/// declared counts before comparing them with the file) and refuses a file
/// whose declared points cannot fit in it. False with the reason in `why`.
bool checkPcdFile(const std::string & path, PcdHeader & header, std::string & why);

/// Loads x, y, z through PCL's PCD reader. PCL's result code (negative on
/// failure); -1 with the reason in `why` when the io module cannot be loaded
/// or PCL throws.
int loadPcdXyz(const std::string & path, pcl::PointCloud<pcl::PointXYZ> & cloud, std::string & why);

}  // namespace zek_toilet

#endif  // ZEK__TOILET_PCD_FILE_HPP_
