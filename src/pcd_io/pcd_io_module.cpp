// PCL's PCD reader, in a module that the node's library loads the first time
// a seat cloud is read. PCL's io library brings OpenNI, VTK and libusb along;
// linked into the library itself they would be loaded (and torn down) by
// every process that uses it, reading clouds or not.
#include <exception>

#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

extern "C" __attribute__((visibility("default")))
int zek_pcd_io_load_xyz(const char * path, pcl::PointCloud<pcl::PointXYZ> * cloud) noexcept
{
  // A few malformed files make PCL throw; nothing may cross the module edge.
  try {
    return pcl::io::loadPCDFile<pcl::PointXYZ>(path, *cloud);
  } catch (const std::exception &) {
    return -1;
  } catch (...) {
    return -1;
  }
}
