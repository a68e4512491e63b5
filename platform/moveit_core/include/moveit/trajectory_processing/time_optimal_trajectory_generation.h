#pragma once

#include <list>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "moveit/trajectory_processing/time_parameterization.h"

// Time-optimal trajectory generation for path following with bounded
// acceleration and velocity (Kunz & Stilman, RSS 2012): the waypoints are
// joined by straight lines in joint space, each corner is replaced by a
// circular blend that stays within max_deviation of the waypoint, and the
// fastest motion along that path under the joint limits is found in the
// phase plane (path position s, path speed ds/dt).
namespace trajectory_processing
{
/// One piece of a Path: a straight line or a circular arc.
class MOVEIT_CORE_PUBLIC PathSegment
{
public:
  explicit PathSegment(double length) : length_(length), position_(0.0) {}
  virtual ~PathSegment() = default;
  double getLength() const { return length_; }
  /// Arc length where the segment starts on its path.
  double getPathPosition() const { return position_; }
  void setPathPosition(double position) { position_ = position; }
  /// Arguments are arc lengths from the segment's start.
  Eigen::VectorXd getConfig(double s) const;
  Eigen::VectorXd getTangent(double s) const;
  Eigen::VectorXd getCurvature(double s) const;
  /// Position, unit tangent and curvature vector at once, into vectors
  /// already sized to the joint count (any may be null).
  virtual void evaluate(double s, Eigen::VectorXd* config, Eigen::VectorXd* tangent,
                        Eigen::VectorXd* curvature) const = 0;
  virtual std::size_t getDimension() const = 0;
  virtual bool isCircular() const = 0;
  /// Radius of an arc; 0 for a line.
  virtual double getRadius() const = 0;

protected:
  double length_;
  double position_;
};

/// The blended path through waypoints, parameterized by arc length in joint space.
class MOVEIT_CORE_PUBLIC Path
{
public:
  /// Waypoints closer than 1e-9 to the previous one are skipped. A corner is
  /// blended when max_deviation > 0 and it is neither straight nor a
  /// reversal; otherwise the path has a kink there, where the motion stops.
  Path(const std::list<Eigen::VectorXd>& path, double max_deviation = 0.0);
  Path(const Path& path);
  ~Path();

  double getLength() const { return length_; }
  /// Position, unit tangent (d/ds) and curvature vector (d2/ds2) at arc length s (clamped to the path).
  Eigen::VectorXd getConfig(double s) const;
  Eigen::VectorXd getTangent(double s) const;
  Eigen::VectorXd getCurvature(double s) const;
  std::size_t getSegmentCount() const { return segments_.size(); }
  /// Arc length where segment i starts.
  double getSegmentStart(std::size_t i) const;
  const PathSegment& getSegment(std::size_t i) const { return *segments_[i]; }
  /// Index of the segment holding s (the later one at a boundary).
  std::size_t segmentIndexAt(double s) const;
  /// True where the tangent jumps at the start of segment i (no blend there).
  bool isKinkBefore(std::size_t i) const { return kink_before_[i]; }

private:
  std::vector<std::shared_ptr<PathSegment>> segments_;
  std::vector<bool> kink_before_;
  double length_;
};

/// The time-optimal motion along a Path under per-joint velocity and
/// acceleration limits.
///
/// The phase plane is solved on a grid of path positions (no wider than
/// path_step, and fine enough on arcs): a backward pass finds, at every grid
/// point, the highest path speed from which the end can still be reached at
/// rest, and a forward pass accelerates as hard as the limits and that bound
/// allow. Between grid points the path acceleration is constant, and the
/// limits are imposed at both ends of every step. The result is then checked
/// inside every step; any excess is removed by stretching time, so the
/// motion never exceeds a limit.
class MOVEIT_CORE_PUBLIC Trajectory
{
public:
  Trajectory(const Path& path, const Eigen::VectorXd& max_velocity, const Eigen::VectorXd& max_acceleration,
             double path_step = 0.01);

  /// False when the limits were unusable (not positive and finite, wrong size).
  bool isValid() const { return valid_; }
  double getDuration() const { return valid_ ? times_.back() : 0.0; }
  /// Joint positions, velocities and accelerations at a time (clamped to [0, duration]).
  Eigen::VectorXd getPosition(double time) const;
  Eigen::VectorXd getVelocity(double time) const;
  Eigen::VectorXd getAcceleration(double time) const;
  const Path& getPath() const { return path_; }

private:
  struct Sample
  {
    std::size_t step;  // grid step the time falls in
    double s;          // path position
    double s_dot;      // path speed
    double s_ddot;     // path acceleration (constant over the step)
  };
  Sample sampleAt(double time) const;
  /// Tangent and curvature at path position s, taken from the segment of `step`.
  void evaluateAt(std::size_t step, double s, Eigen::VectorXd* config, Eigen::VectorXd* tangent,
                  Eigen::VectorXd* curvature) const;

  Path path_;
  bool valid_;
  std::vector<double> grid_s_;            // grid points along the path
  std::vector<std::size_t> step_segment_;  // segment of each step (grid point k to k + 1)
  std::vector<double> grid_sdot_;         // path speed at each grid point
  std::vector<double> step_sddot_;        // path acceleration over each step
  std::vector<double> times_;             // time at each grid point
};

/// Time-optimal trajectory generation (see above) for a RobotTrajectory; the
/// result is resampled every resample_dt seconds (plus the exact end), so the
/// waypoint count changes. Input waypoints that move no joint by at least
/// min_angle_change from the last kept one are dropped first (the last
/// waypoint is always kept). A path that stays below min_angle_change
/// becomes a single waypoint at rest.
class MOVEIT_CORE_PUBLIC TimeOptimalTrajectoryGeneration : public TimeParameterization
{
public:
  /// path_tolerance: largest distance (joint space) of a corner blend from its waypoint.
  TimeOptimalTrajectoryGeneration(const double path_tolerance = 0.1, const double resample_dt = 0.1,
                                  const double min_angle_change = 0.001);

  bool computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory, const double max_velocity_scaling_factor = 1.0,
                         const double max_acceleration_scaling_factor = 1.0) const override;
  bool computeTimeStamps(robot_trajectory::RobotTrajectory& trajectory,
                         const std::unordered_map<std::string, double>& velocity_limits,
                         const std::unordered_map<std::string, double>& acceleration_limits) const override;

private:
  bool run(robot_trajectory::RobotTrajectory& trajectory, const Eigen::VectorXd& max_velocity,
           const Eigen::VectorXd& max_acceleration) const;

  double path_tolerance_;
  double resample_dt_;
  double min_angle_change_;
};
}  // namespace trajectory_processing
