// The planning node's peers in one process for joint moves in the planning
// benchmarks' cluttered scene: move_group on the test arm, the simulated arm
// and controllers, an obstacle cloud (a crate out of every path, behind the
// robot by default) that the node turns into its octomap, and a client node. The scene's
// boxes (floor, pillar, shelf board and the blocker on the straight joint path
// from arm_scene::START to arm_scene::GOAL) go into the node's scene through
// its own collision-box service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "arm_scene.hpp"
#include "work_cell_peers.hpp"
#include "nimbulon_zek_protocol/srv/update_collision_box.hpp"

namespace node_peers
{
using namespace std::chrono_literals;

class ClutteredPeers : public work_cell::Peers
{
public:
  /// `crate_at`: where the obstacle cloud's crate stands; `start`: the arm's first posture.
  explicit ClutteredPeers(const Eigen::Vector3d& crate_at = Eigen::Vector3d(0.8, 0.8, 0.1),
                          const std::vector<double>& start = arm_scene::START)
    : Peers("cluttered_peers_client", start, crate_at, "/peers", 0)
  {
  }

  /// One box through the node's collision-box service; false without an answer or on refusal.
  bool addBox(const std::string& id, double sx, double sy, double sz, double x, double y, double z)
  {
    auto r = boxRequest(UpdateBox::Request::ADD, id);
    r->shape = "box";
    r->dimensions = { sx, sy, sz };
    r->x = x;
    r->y = y;
    r->z = z;
    return callBoxService(r);
  }

  /// Takes a box out of the node's scene; false without an answer or on refusal.
  bool removeBox(const std::string& id) { return callBoxService(boxRequest(UpdateBox::Request::REMOVE, id)); }

  /// The planning benchmarks' cluttered scene in the node's scene.
  bool clutter()
  {
    const Eigen::Vector3d mid = arm_scene::flangeAt(model(), { 0.0, 0.35, 1.2, 0.0, 1.0, 0.0 });
    return addBox("floor", 2.0, 2.0, 0.1, 0.0, 0.0, -0.06) && addBox("pillar", 0.1, 0.1, 1.2, -0.55, 0.45, 0.6) &&
           addBox("shelf", 0.4, 0.3, 0.02, -0.5, -0.5, 0.9) &&
           addBox("blocker", 0.12, 0.12, 0.25, mid.x(), 0.0, mid.z());
  }

private:
  using UpdateBox = nimbulon_zek_protocol::srv::UpdateCollisionBox;

  static UpdateBox::Request::SharedPtr boxRequest(uint8_t operation, const std::string& id)
  {
    auto r = std::make_shared<UpdateBox::Request>();
    r->operation = operation;
    r->id = id;
    r->frame_id = "base_link";
    return r;
  }

  bool callBoxService(const UpdateBox::Request::SharedPtr& request)
  {
    const auto reply = call<UpdateBox>("/zek/update_collision_box", request, 30s);
    return reply && reply->success;
  }
};
}  // namespace node_peers
