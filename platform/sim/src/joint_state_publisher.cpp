#include "zek_sim/joint_state_publisher.hpp"

#include <moveit/robot_state/robot_state.h>
#include <tf2_eigen/tf2_eigen.hpp>
#include <tf2_ros/transform_broadcaster.h>

#include <utility>

namespace zek_sim
{
JointStatePublisher::JointStatePublisher(std::shared_ptr<ArmState> arm, const Options& options,
                                         const rclcpp::NodeOptions& node_options)
  : rclcpp::Node("sim_joint_state_publisher", "/robot", node_options), arm_(std::move(arm)), options_(options)
{
  if (!(options_.rate_hz > 0.0))
    throw std::invalid_argument("joint-state rate must be positive");
  pub_ = create_publisher<sensor_msgs::msg::JointState>(options_.topic, rclcpp::QoS(10));
  if (options_.publish_tf)
    tf_ = std::make_unique<tf2_ros::TransformBroadcaster>(*this);
  timer_ = create_wall_timer(std::chrono::nanoseconds(static_cast<int64_t>(1e9 / options_.rate_hz)),
                             [this] { publish(); });
}

JointStatePublisher::~JointStatePublisher() = default;

sensor_msgs::msg::JointState JointStatePublisher::freeze()
{
  publish();  // something to repeat, and the arm as it is now
  std::lock_guard<std::mutex> lock(mutex_);
  frozen_ = true;
  return last_;
}

void JointStatePublisher::thaw()
{
  std::lock_guard<std::mutex> lock(mutex_);
  frozen_ = false;
}

void JointStatePublisher::setDriver(const Driver& driver)
{
  std::lock_guard<std::mutex> lock(mutex_);
  driver_ = driver;
  driver_since_ = std::chrono::steady_clock::now();
  // An encoder reading is due up to half a timer tick early: the ticks jitter.
  reader_ = DriverReader(driver, static_cast<uint32_t>(noise_()), 0.5 / options_.rate_hz);
}

void JointStatePublisher::publish()
{
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now_steady = std::chrono::steady_clock::now();
  const rclcpp::Time stamp = now();
  if (driver_.rate_hz > 0.0 && driver_.rate_hz < options_.rate_hz && !frozen_)
  {
    // Half a tick early counts: the timer's ticks jitter around the driver's period.
    const double period = 1.0 / driver_.rate_hz - 0.5 / options_.rate_hz;
    if (last_stamp_ && (stamp - *last_stamp_).seconds() < period)
      return;
  }
  last_published_ = now_steady;
  last_stamp_ = stamp;
  if (frozen_)
  {
    send(last_);
    if (tf_)
      tf_->sendTransform(last_transforms_);
    return;
  }
  publishArm(stamp, now_steady);
}

void JointStatePublisher::publishAt(const rclcpp::Time& stamp)
{
  std::lock_guard<std::mutex> lock(mutex_);
  last_published_ = std::chrono::steady_clock::now();
  publishArm(stamp, last_published_);
}

void JointStatePublisher::publishArm(const rclcpp::Time& stamp, std::chrono::steady_clock::time_point now_steady)
{
  const auto& model = arm_->model();
  sensor_msgs::msg::JointState js;
  js.header.stamp = stamp;
  js.name = arm_->jointNames();
  auto truth = arm_->positions();
  const double since = std::chrono::duration<double>(now_steady - driver_since_).count();
  if (driver_.creep_rad_per_sec != 0.0 && driver_.creep_joint < truth.size())
    truth[driver_.creep_joint] += driver_.creep_rad_per_sec * since;
  js.position = reader_.read(since, truth);
  js.velocity.assign(js.position.size(), 0.0);
  js.effort.assign(js.position.size(), 0.0);
  send(js);
  last_ = js;
  if (!tf_)
    return;

  moveit::core::RobotState state(model);
  state.setToDefaultValues();
  state.setJointGroupPositions(arm_->group(), js.position);
  state.update();
  // Every link's pose straight in the model frame: a flat tree is all the
  // consumers look up, and it agrees with forward kinematics by construction.
  std::vector<geometry_msgs::msg::TransformStamped> transforms;
  for (const auto* link : model->getLinkModels())
  {
    if (link->getName() == model->getModelFrame())
      continue;
    auto tf = tf2::eigenToTransform(state.getGlobalLinkTransform(link));
    tf.header.stamp = js.header.stamp;
    tf.header.frame_id = model->getModelFrame();
    tf.child_frame_id = link->getName();
    transforms.push_back(tf);
  }
  tf_->sendTransform(transforms);
  last_transforms_ = std::move(transforms);
}

void JointStatePublisher::send(const sensor_msgs::msg::JointState& js)
{
  const size_t first = driver_.first_message_joints;
  if (first == 0 || first >= js.name.size())
  {
    pub_->publish(js);
    return;
  }
  for (const auto& range : { std::pair<size_t, size_t>{ 0, first }, { first, js.name.size() } })
  {
    const size_t from = range.first;
    const size_t to = range.second;
    sensor_msgs::msg::JointState part;
    part.header = js.header;
    const auto slice = [&js, from, to](const std::vector<double>& all) {
      return all.size() == js.name.size() ? std::vector<double>(all.begin() + from, all.begin() + to) :
                                            std::vector<double>();
    };
    part.name.assign(js.name.begin() + from, js.name.begin() + to);
    part.position = slice(js.position);
    part.velocity = slice(js.velocity);
    part.effort = slice(js.effort);
    pub_->publish(part);
  }
}
}  // namespace zek_sim
