#pragma once

#include <functional>
#include <map>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace moveit
{
namespace core
{
/// Named poses relative to a common frame (subframes of bodies, fixed frames of a scene).
using FixedTransformsMap = std::map<std::string, Eigen::Isometry3d, std::less<std::string>,
                                    Eigen::aligned_allocator<std::pair<const std::string, Eigen::Isometry3d>>>;
}  // namespace core
}  // namespace moveit
