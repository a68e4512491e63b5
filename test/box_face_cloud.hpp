#ifndef ZEK_TEST_BOX_FACE_CLOUD_HPP_
#define ZEK_TEST_BOX_FACE_CLOUD_HPP_

// A large cloud of points on the faces of a 0.4 m box, for tests that send
// the node a cloud whose work takes it a while.

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sensor_msgs/msg/point_cloud2.hpp"
#include "zek_sim/sensors.hpp"

namespace box_face_cloud
{

/// `count` points spread over the six faces of a 0.4 m box centred at
/// `centre`, in `frame` (the same points for the same arguments).
inline std::shared_ptr<sensor_msgs::msg::PointCloud2> make(std::size_t count, const Eigen::Vector3f& centre,
                                                           const std::string& frame)
{
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-0.2f, 0.2f);
  std::vector<Eigen::Vector3f> points(count);
  for (std::size_t i = 0; i < points.size(); ++i)
  {
    Eigen::Vector3f p(u(rng), u(rng), u(rng));
    p[i % 3] = (i % 2 ? 0.2f : -0.2f);  // onto a face
    points[i] = p + centre;
  }
  return std::make_shared<sensor_msgs::msg::PointCloud2>(zek_sim::makePointCloud(points, frame));
}

}  // namespace box_face_cloud

#endif  // ZEK_TEST_BOX_FACE_CLOUD_HPP_
