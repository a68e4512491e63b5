// What a process takes on by using the node's library: the heavy point-cloud
// io stack (PCL io with OpenNI, VTK, libusb) stays out until a seat cloud is
// actually read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "rclcpp/logger.hpp"
#include "zek/move_group_toilet_analyzer.hpp"

namespace
{

std::string mappedFiles()
{
  std::ifstream maps("/proc/self/maps");
  std::string all;
  for (std::string line; std::getline(maps, line); ) {
    all += line;
    all += '\n';
  }
  return all;
}

TEST(LibraryFootprint, UsingTheLibraryLoadsNoPointCloudIo)
{
  // The analyzer is built by every node; building it must not need PCL io.
  ToiletAnalyzer analyzer(rclcpp::get_logger("footprint"), false, false);
  const std::string maps = mappedFiles();
  ASSERT_NE(maps.find("libqor_zek_lib"), std::string::npos);
  EXPECT_EQ(maps.find("libpcl_io"), std::string::npos);
  EXPECT_EQ(maps.find("libOpenNI"), std::string::npos);
}

}  // namespace
