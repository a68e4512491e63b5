#include "zek_sim/simulated_world.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <shape_msgs/msg/solid_primitive.hpp>

namespace zek_sim
{
namespace
{
void requirePositive(std::initializer_list<double> values)
{
  for (double v : values)
    if (!std::isfinite(v) || v <= 0.0)
      throw std::invalid_argument("simulated world: sizes must be positive and finite");
}

/// Ray against an axis-aligned box centred at the origin (slab test).
bool rayBox(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& half, double& t)
{
  double t0 = 0.0;
  double t1 = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i)
  {
    if (std::abs(d[i]) < 1e-12)
    {
      if (o[i] < -half[i] || o[i] > half[i])
        return false;
      continue;
    }
    double a = (-half[i] - o[i]) / d[i];
    double b = (half[i] - o[i]) / d[i];
    if (a > b)
      std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    if (t0 > t1)
      return false;
  }
  t = t0;
  return true;
}

bool raySphere(const Eigen::Vector3d& o, const Eigen::Vector3d& d, double r, double& t)
{
  const double b = o.dot(d);
  const double c = o.squaredNorm() - r * r;
  const double disc = b * b - c;
  if (disc < 0.0)
    return false;
  const double s = std::sqrt(disc);
  double near = -b - s;
  if (near < 0.0)
    near = -b + s;
  if (near < 0.0)
    return false;
  t = c <= 0.0 ? 0.0 : near;
  return true;
}

/// Ray against a capped cylinder along z centred at the origin.
bool rayCylinder(const Eigen::Vector3d& o, const Eigen::Vector3d& d, double half_len, double r, double& t)
{
  double best = std::numeric_limits<double>::infinity();
  const double a = d.x() * d.x() + d.y() * d.y();
  if (a > 1e-12)
  {
    const double b = o.x() * d.x() + o.y() * d.y();
    const double c = o.x() * o.x() + o.y() * o.y() - r * r;
    const double disc = b * b - a * c;
    if (disc >= 0.0)
    {
      const double s = std::sqrt(disc);
      for (double cand : { (-b - s) / a, (-b + s) / a })
        if (cand >= 0.0 && std::abs(o.z() + cand * d.z()) <= half_len)
          best = std::min(best, cand);
    }
  }
  if (std::abs(d.z()) > 1e-12)
  {
    for (double zc : { -half_len, half_len })
    {
      const double cand = (zc - o.z()) / d.z();
      if (cand >= 0.0)
      {
        const Eigen::Vector3d p = o + cand * d;
        if (p.x() * p.x() + p.y() * p.y() <= r * r)
          best = std::min(best, cand);
      }
    }
  }
  if (!std::isfinite(best))
    return false;
  t = best;
  return true;
}
}  // namespace

void SimulatedWorld::put(WorldPrimitive p)
{
  std::lock_guard<std::mutex> lock(mutex_);
  objects_.erase(std::remove_if(objects_.begin(), objects_.end(), [&](const auto& o) { return o.id == p.id; }),
                 objects_.end());
  objects_.push_back(std::move(p));
}

void SimulatedWorld::addBox(const std::string& id, const Eigen::Isometry3d& pose, double sx, double sy, double sz)
{
  requirePositive({ sx, sy, sz });
  put({ id, WorldPrimitive::Kind::BOX, pose, Eigen::Vector3d(sx, sy, sz) });
}

void SimulatedWorld::addSphere(const std::string& id, const Eigen::Vector3d& centre, double radius)
{
  requirePositive({ radius });
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.translation() = centre;
  put({ id, WorldPrimitive::Kind::SPHERE, pose, Eigen::Vector3d(radius, 0, 0) });
}

void SimulatedWorld::addCylinder(const std::string& id, const Eigen::Isometry3d& pose, double length, double radius)
{
  requirePositive({ length, radius });
  put({ id, WorldPrimitive::Kind::CYLINDER, pose, Eigen::Vector3d(length, radius, 0) });
}

bool SimulatedWorld::remove(const std::string& id)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const auto before = objects_.size();
  objects_.erase(std::remove_if(objects_.begin(), objects_.end(), [&](const auto& o) { return o.id == id; }),
                 objects_.end());
  return objects_.size() != before;
}

void SimulatedWorld::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  objects_.clear();
}

std::vector<WorldPrimitive> SimulatedWorld::primitives() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return objects_;
}

void SimulatedWorld::setFloor(bool enabled, double z)
{
  std::lock_guard<std::mutex> lock(mutex_);
  floor_ = enabled;
  floor_z_ = z;
}

bool SimulatedWorld::raycast(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, double max_range,
                             double& distance) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  double best = std::numeric_limits<double>::infinity();
  for (const auto& obj : objects_)
  {
    const Eigen::Isometry3d inv = obj.pose.inverse();
    const Eigen::Vector3d o = inv * origin;
    const Eigen::Vector3d d = inv.linear() * direction;
    double t = 0.0;
    bool hit = false;
    switch (obj.kind)
    {
      case WorldPrimitive::Kind::BOX:
        hit = rayBox(o, d, obj.size * 0.5, t);
        break;
      case WorldPrimitive::Kind::SPHERE:
        hit = raySphere(o, d, obj.size.x(), t);
        break;
      case WorldPrimitive::Kind::CYLINDER:
        hit = rayCylinder(o, d, obj.size.x() * 0.5, obj.size.y(), t);
        break;
    }
    if (hit && t < best)
      best = t;
  }
  if (floor_ && direction.z() < -1e-12 && origin.z() > floor_z_)
    best = std::min(best, (floor_z_ - origin.z()) / direction.z());
  if (!(best <= max_range))
    return false;
  distance = best;
  return true;
}

std::vector<Eigen::Vector3f> SimulatedWorld::sampleSurfaces(double spacing, double noise_stddev, unsigned seed) const
{
  if (!(spacing > 0.0))
    throw std::invalid_argument("simulated world: sample spacing must be positive");
  const auto objects = primitives();
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, noise_stddev > 0.0 ? noise_stddev : 1.0);
  const bool noisy = noise_stddev > 0.0;
  std::vector<Eigen::Vector3f> out;
  auto emit = [&](const Eigen::Isometry3d& pose, const Eigen::Vector3d& local) {
    Eigen::Vector3d p = pose * local;
    if (noisy)
      p += Eigen::Vector3d(noise(rng), noise(rng), noise(rng));
    out.emplace_back(p.cast<float>());
  };
  const double pi = 3.14159265358979323846;
  for (const auto& obj : objects)
  {
    switch (obj.kind)
    {
      case WorldPrimitive::Kind::BOX:
      {
        const Eigen::Vector3d h = obj.size * 0.5;
        for (int axis = 0; axis < 3; ++axis)
        {
          const int u = (axis + 1) % 3;
          const int v = (axis + 2) % 3;
          const int nu = std::max(1, static_cast<int>(std::ceil(obj.size[u] / spacing)));
          const int nv = std::max(1, static_cast<int>(std::ceil(obj.size[v] / spacing)));
          for (double side : { -1.0, 1.0 })
            for (int i = 0; i <= nu; ++i)
              for (int j = 0; j <= nv; ++j)
              {
                Eigen::Vector3d local;
                local[axis] = side * h[axis];
                local[u] = -h[u] + obj.size[u] * i / nu;
                local[v] = -h[v] + obj.size[v] * j / nv;
                emit(obj.pose, local);
              }
        }
        break;
      }
      case WorldPrimitive::Kind::SPHERE:
      {
        const double r = obj.size.x();
        const int rings = std::max(2, static_cast<int>(std::ceil(pi * r / spacing)));
        for (int i = 0; i <= rings; ++i)
        {
          const double theta = pi * i / rings;
          const int around = std::max(1, static_cast<int>(std::ceil(2 * pi * r * std::sin(theta) / spacing)));
          for (int j = 0; j < around; ++j)
          {
            const double phi = 2 * pi * j / around;
            emit(obj.pose, r * Eigen::Vector3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                                               std::cos(theta)));
          }
        }
        break;
      }
      case WorldPrimitive::Kind::CYLINDER:
      {
        const double len = obj.size.x();
        const double r = obj.size.y();
        const int around = std::max(3, static_cast<int>(std::ceil(2 * pi * r / spacing)));
        const int along = std::max(1, static_cast<int>(std::ceil(len / spacing)));
        for (int j = 0; j < around; ++j)
        {
          const double phi = 2 * pi * j / around;
          for (int i = 0; i <= along; ++i)
            emit(obj.pose, Eigen::Vector3d(r * std::cos(phi), r * std::sin(phi), -len / 2 + len * i / along));
        }
        const int rings = std::max(1, static_cast<int>(std::ceil(r / spacing)));
        for (double z : { -len / 2, len / 2 })
          for (int k = 1; k <= rings; ++k)
          {
            const double rr = r * k / rings;
            const int n = std::max(3, static_cast<int>(std::ceil(2 * pi * rr / spacing)));
            for (int j = 0; j < n; ++j)
              emit(obj.pose, Eigen::Vector3d(rr * std::cos(2 * pi * j / n), rr * std::sin(2 * pi * j / n), z));
          }
        break;
      }
    }
  }
  return out;
}

std::vector<moveit_msgs::msg::CollisionObject> SimulatedWorld::toCollisionObjects(const std::string& frame_id) const
{
  std::vector<moveit_msgs::msg::CollisionObject> out;
  for (const auto& obj : primitives())
  {
    moveit_msgs::msg::CollisionObject co;
    co.header.frame_id = frame_id;
    co.id = obj.id;
    co.operation = moveit_msgs::msg::CollisionObject::ADD;
    shape_msgs::msg::SolidPrimitive prim;
    switch (obj.kind)
    {
      case WorldPrimitive::Kind::BOX:
        prim.type = shape_msgs::msg::SolidPrimitive::BOX;
        prim.dimensions = { obj.size.x(), obj.size.y(), obj.size.z() };
        break;
      case WorldPrimitive::Kind::SPHERE:
        prim.type = shape_msgs::msg::SolidPrimitive::SPHERE;
        prim.dimensions = { obj.size.x() };
        break;
      case WorldPrimitive::Kind::CYLINDER:
        prim.type = shape_msgs::msg::SolidPrimitive::CYLINDER;
        prim.dimensions = { obj.size.x(), obj.size.y() };
        break;
    }
    geometry_msgs::msg::Pose pose;
    pose.position.x = obj.pose.translation().x();
    pose.position.y = obj.pose.translation().y();
    pose.position.z = obj.pose.translation().z();
    const Eigen::Quaterniond q(obj.pose.rotation());
    pose.orientation.x = q.x();
    pose.orientation.y = q.y();
    pose.orientation.z = q.z();
    pose.orientation.w = q.w();
    co.primitives.push_back(prim);
    co.primitive_poses.push_back(pose);
    out.push_back(co);
  }
  return out;
}
}  // namespace zek_sim
