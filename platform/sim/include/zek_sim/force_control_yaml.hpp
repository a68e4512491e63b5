// The per-point force-control program a trajectory goal may carry in its
// header frame_id, as the arm controller reads it.
//
//   force_paras:
//     force_type: <int>
//     control_mode: <int>
//   pose_info:
//     - force_flag: true|false
//       force_vector: [x, y, z]
//       mass: [..]
//       damping: [..]
//       stiffness: [a, b]
//       ramp_climb_paras:
//         ramp_climb_flag: true|false
//         ramp_climb_threshold: <num>
//         climb_factor: <num>
//     ...one item per trajectory point
#pragma once

#include <string>
#include <vector>

#include "zek_sim/visibility_control.hpp"

namespace zek_sim
{
struct ForcePoint
{
  bool force_flag = false;
  std::vector<double> force_vector;
  std::vector<double> mass;
  std::vector<double> damping;
  std::vector<double> stiffness;
  bool ramp_climb_flag = false;
  double ramp_climb_threshold = 0.0;
  double climb_factor = 0.0;
};

struct ForceControlProgram
{
  int force_type = 0;
  int control_mode = 0;
  std::vector<ForcePoint> points;
};

enum class FrameIdKind
{
  POSITION_ONLY,  ///< empty, a frame name or any other text that is not a force program
  FORCE,          ///< a valid force program with one item per point
  INVALID,        ///< meant as a force program but malformed
};

/// Classifies a goal's header frame_id. The text is a force program when it
/// is a YAML mapping naming "force_paras" or "pose_info" (or, unparsable,
/// mentions either); such a text must then be complete and valid, with
/// finite numbers and exactly `point_count` items. `error` says why not.
ZEK_SIM_PUBLIC FrameIdKind parseForceControlFrameId(const std::string& frame_id, size_t point_count,
                                                    ForceControlProgram& program, std::string& error);
}  // namespace zek_sim
