// Reports the shared simulated arm: sensor_msgs/JointState on "/joint_states"
// and, optionally, every link's pose in the model frame on TF, both from one
// timer so the two always agree.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <geometry_msgs/msg/transform_stamped.hpp>
#include <sensor_msgs/msg/joint_state.hpp>

#include "zek_sim/arm_state.hpp"
#include "zek_sim/driver_shape.hpp"

namespace tf2_ros
{
class TransformBroadcaster;
}

namespace zek_sim
{
class ZEK_SIM_PUBLIC JointStatePublisher : public rclcpp::Node
{
public:
  struct Options
  {
    std::string topic = "/joint_states";
    double rate_hz = 100.0;
    bool publish_tf = true;
  };

  JointStatePublisher(std::shared_ptr<ArmState> arm, const Options& options,
                      const rclcpp::NodeOptions& node_options = rclcpp::NodeOptions());
  explicit JointStatePublisher(std::shared_ptr<ArmState> arm) : JointStatePublisher(std::move(arm), Options()) {}
  ~JointStatePublisher() override;

  /// Publishes now, outside the timer.
  void publish();

  /// A frozen driver: from now on every publish repeats the last message
  /// (same stamp, same positions) and its TF, wherever the arm goes, until
  /// thaw(). Returns the repeated message (the arm as it is now when nothing
  /// was published yet).
  sensor_msgs::msg::JointState freeze();
  void thaw();
  /// Publishes the arm as it is now, stamped `stamp` (the time its reading
  /// was taken), frozen or not; a frozen driver repeats this message from
  /// then on. Freezing the driver and publishing with this paces its TF by
  /// hand: a reading that reaches TF only after a sensor's newer data.
  void publishAt(const rclcpp::Time& stamp);

  /// How a real driver reports the arm (zek_sim/driver_shape.hpp): its
  /// encoders' gaussian noise and grid on every joint, a rate below the
  /// timer's, an encoder slower than its publishing, stale stretches, a
  /// swing after each stop, and (a fault) one joint that creeps away from
  /// where the arm is; or one that splits each reading over two messages
  /// (DriverShape::first_message_joints). The TF follows the reported joints, as a
  /// robot_state_publisher would.
  using Driver = DriverShape;
  /// From now on (the creep starts now); Driver() is a perfect driver again.
  void setDriver(const Driver& driver);

private:
  /// Publishes the arm as it is at `now_steady` with `stamp`; mutex_ held.
  void publishArm(const rclcpp::Time& stamp, std::chrono::steady_clock::time_point now_steady);
  /// Sends one reading, in one message or split as the driver does; mutex_ held.
  void send(const sensor_msgs::msg::JointState& js);

  std::shared_ptr<ArmState> arm_;
  Options options_;
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr pub_;
  std::unique_ptr<tf2_ros::TransformBroadcaster> tf_;
  rclcpp::TimerBase::SharedPtr timer_;
  std::mutex mutex_;  // one publish at a time; guards the fields below
  bool frozen_ = false;
  sensor_msgs::msg::JointState last_;
  Driver driver_;
  std::chrono::steady_clock::time_point driver_since_{};
  std::chrono::steady_clock::time_point last_published_{};
  /// The stamp of the last state the timer published: a slow driver's rate
  /// is kept on its stamps, as a consumer sees them.
  std::optional<rclcpp::Time> last_stamp_;
  std::mt19937 noise_{ 48 };
  DriverReader reader_;
  std::vector<geometry_msgs::msg::TransformStamped> last_transforms_;
};
}  // namespace zek_sim
