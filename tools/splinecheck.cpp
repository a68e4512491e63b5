// splinecheck: retimes one stage file of a trajectory dump with the cubic-spline
// timing and writes the outcome and the retimed trajectory as JSON.
//
// All messages go to standard error; the outcome is the exit code (listed in
// the usage text, kExitCodes below).

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <console_bridge/console.h>
#include <moveit/robot_model/robot_model.h>
#include <moveit/utils/robot_model_setup.h>
#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <trajectory_msgs/msg/joint_trajectory.hpp>

#include "zek/rokae_cubic_spline_timing.hpp"

namespace
{
constexpr int kExitInvalidInput = 8;
constexpr int kExitTimingError = 9;
constexpr int kExitStartupError = 10;
constexpr int kExitInterrupted = 11;

// Beyond these a run would take hours on any trajectory; such values are typos.
constexpr std::int32_t kMaxSamplesPerSegment = 1000;
constexpr std::int32_t kMaxIterations = 100000;

const char* const kExitCodes =
    "Exit codes:\n"
    "  0 success (or --help)\n"
    "  2 usage: --input or --output missing, or a count beyond its bound\n"
    "  3 no robot model from the robot_description parameters\n"
    "  4 joint model group not found\n"
    "  5 input cannot be read\n"
    "  6 output cannot be written\n"
    "  7 the timing failed; the output was written all the same\n"
    "  8 input is not a trajectory document (malformed JSON or wrong value types)\n"
    "  9 the timing raised an error (e.g. a joint or link the model lacks)\n"
    "  10 ROS or MoveIt failed during start-up (e.g. an invalid ROS argument)\n"
    "  11 stopped by SIGINT or SIGTERM; nothing written\n";

const char* const kShutdownReason = "user called rclcpp::shutdown()";

void printUsage()
{
  std::cerr << "Usage: splinecheck --input raw_plan.json --output out.json [options]\n"
               "Options:\n"
               "  --group xm_group\n"
               "  --velocity-scaling 1.0\n"
               "  --acceleration-scaling 1.0\n"
               "  --acceleration-limits 4,4,4,6,6,6\n"
               "  --max-link6-linear-velocity 0.0\n"
               "  --max-link6-angular-velocity 0.0\n"
               "  --tolerance 0.01\n"
               "  --max-iterations 500\n"
               "  --learning-rate 0.3\n"
               "  --optimize-time true\n"
               "  --target-constraint-ratio 1.0\n"
               "  --compression-iterations 30\n"
               "  --min-global-scale 0.05\n"
               "  --joint-initial-limit-ratio 0.95\n"
               "  --link-initial-limit-ratio 0.95\n"
               "  --min-dt 0.002\n"
               "  --max-dt 10.0\n"
               "  --samples-per-segment 21\n"
               "  --boundary-zero-velocity true\n"
               "  --fk-link link6\n"
            << kExitCodes;
}

bool parseBool(const std::string& text, bool old_value)
{
  if (text == "1" || text == "true" || text == "True" || text == "yes")
    return true;
  if (text == "0" || text == "false" || text == "False" || text == "no")
    return false;
  return old_value;
}

double parseDouble(const std::string& text, double old_value)
{
  try
  {
    return std::stod(text);
  }
  catch (const std::exception&)
  {
    return old_value;
  }
}

int parseInt(const std::string& text, int old_value)
{
  try
  {
    return std::stoi(text);
  }
  catch (const std::exception&)
  {
    return old_value;
  }
}

nlohmann::json retimedTrajectoryToJson(const trajectory_msgs::msg::JointTrajectory& trajectory)
{
  nlohmann::json out = nlohmann::json::object();
  out["format_version"] = 1;
  out["stage"] = "rokae_cubic_spline";
  out["header_frame_id"] = trajectory.header.frame_id;
  out["joint_names"] = trajectory.joint_names;
  out["point_count"] = static_cast<std::uint64_t>(trajectory.points.size());
  nlohmann::json points = nlohmann::json::array();
  for (std::size_t i = 0; i < trajectory.points.size(); ++i)
  {
    const auto& p = trajectory.points[i];
    nlohmann::json point = nlohmann::json::object();
    point["index"] = static_cast<std::uint64_t>(i);
    point["time_from_start"] = p.time_from_start.sec + p.time_from_start.nanosec * 1e-9;
    point["positions"] = p.positions;
    point["velocities"] = p.velocities;
    point["accelerations"] = p.accelerations;
    points.push_back(std::move(point));
  }
  out["points"] = std::move(points);
  return out;
}

// Input that does not have the shape of a trajectory document.
struct InvalidInput : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// Dumps write non-finite numbers as null; they come back as NaN so that the
// timing can refuse them by name instead of the reader guessing a value.
std::vector<double> numberArray(const nlohmann::json& value, const std::string& where)
{
  if (!value.is_array())
    throw InvalidInput(where + " is not an array");
  std::vector<double> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i)
  {
    const auto& v = value[i];
    if (v.is_number())
      out.push_back(v.get<double>());
    else if (v.is_null())
      out.push_back(std::numeric_limits<double>::quiet_NaN());
    else
      throw InvalidInput(where + "[" + std::to_string(i) + "] is not a number");
  }
  return out;
}

trajectory_msgs::msg::JointTrajectory trajectoryFromJson(const nlohmann::json& top)
{
  if (!top.is_object())
    throw InvalidInput("the top level is not an object");
  // Our own output keeps the trajectory one level down; reading it from there
  // lets a retimed file be replayed as it is.
  const bool own_output = !top.contains("joint_names") && !top.contains("points") && top.contains("trajectory") &&
                          top["trajectory"].is_object();
  const nlohmann::json& doc = own_output ? top["trajectory"] : top;
  trajectory_msgs::msg::JointTrajectory trajectory;
  const auto frame = doc.find("header_frame_id");
  if (frame != doc.end() && frame->is_string())
    trajectory.header.frame_id = frame->get<std::string>();
  const auto names = doc.find("joint_names");
  if (names != doc.end())
  {
    if (!names->is_array())
      throw InvalidInput("joint_names is not an array");
    for (std::size_t i = 0; i < names->size(); ++i)
    {
      if (!(*names)[i].is_string())
        throw InvalidInput("joint_names[" + std::to_string(i) + "] is not a string");
      trajectory.joint_names.push_back((*names)[i].get<std::string>());
    }
  }
  const auto points = doc.find("points");
  if (points != doc.end())
  {
    if (!points->is_array())
      throw InvalidInput("points is not an array");
    for (std::size_t i = 0; i < points->size(); ++i)
    {
      const auto& p = (*points)[i];
      const std::string where = "points[" + std::to_string(i) + "]";
      if (!p.is_object())
        throw InvalidInput(where + " is not an object");
      trajectory_msgs::msg::JointTrajectoryPoint point;
      if (p.contains("positions"))
        point.positions = numberArray(p["positions"], where + ".positions");
      if (p.contains("velocities"))
        point.velocities = numberArray(p["velocities"], where + ".velocities");
      if (p.contains("accelerations"))
        point.accelerations = numberArray(p["accelerations"], where + ".accelerations");
      trajectory.points.push_back(std::move(point));
    }
  }
  return trajectory;
}

std::string yamlScalar(const rclcpp::ParameterValue& value)
{
  std::ostringstream out;
  out.precision(17);
  switch (value.get_type())
  {
    case rclcpp::ParameterType::PARAMETER_BOOL:
      out << (value.get<bool>() ? "true" : "false");
      break;
    case rclcpp::ParameterType::PARAMETER_INTEGER:
      out << value.get<int64_t>();
      break;
    case rclcpp::ParameterType::PARAMETER_DOUBLE:
      out << value.get<double>();
      break;
    case rclcpp::ParameterType::PARAMETER_STRING:
      out << nlohmann::json(value.get<std::string>()).dump();
      break;
    default:
      out << "null";
  }
  return out.str();
}

// urdfdom reports what it cannot parse through console_bridge, with its own
// source path; while the model loads, those messages are collected instead and
// told once, beside the loader's own error.
class CollectedMessages : public console_bridge::OutputHandler
{
public:
  CollectedMessages() { console_bridge::useOutputHandler(this); }
  ~CollectedMessages() override { console_bridge::restorePreviousOutputHandler(); }
  CollectedMessages(const CollectedMessages&) = delete;
  CollectedMessages& operator=(const CollectedMessages&) = delete;
  void log(const std::string& text, console_bridge::LogLevel, const char*, int) override
  {
    text_ += (text_.empty() ? "" : "; ") + text;
  }
  const std::string& text() const { return text_; }

private:
  std::string text_;
};

// What MoveIt's robot model loader does with the node: the URDF and SRDF from
// the description parameters, and the joint limits of the planning settings
// (robot_description_planning.joint_limits.<joint>.<key>) given as overrides,
// which are the only source of acceleration limits.
moveit::core::RobotModelPtr loadModelFromParameters(const rclcpp::Node::SharedPtr& node)
{
  const std::string urdf = node->get_parameter("robot_description").as_string();
  const std::string srdf = node->get_parameter("robot_description_semantic").as_string();
  if (urdf.empty())
    return nullptr;
  const std::string prefix = "robot_description_planning.joint_limits.";
  std::map<std::string, std::map<std::string, std::string>> limits;
  for (const auto& [name, value] : node->get_node_parameters_interface()->get_parameter_overrides())
  {
    if (name.compare(0, prefix.size(), prefix) != 0)
      continue;
    const std::string rest = name.substr(prefix.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0)
      continue;
    limits[rest.substr(0, dot)][rest.substr(dot + 1)] = yamlScalar(value);
  }
  std::string yaml;
  if (!limits.empty())
  {
    yaml = "joint_limits:\n";
    for (const auto& [joint, keys] : limits)
    {
      yaml += "  " + nlohmann::json(joint).dump() + ":\n";
      for (const auto& [key, text] : keys)
        yaml += "    " + nlohmann::json(key).dump() + ": " + text + "\n";
    }
  }
  CollectedMessages collected;
  try
  {
    return moveit::core::loadRobotModel(urdf, srdf, yaml);
  }
  catch (const std::exception& e)
  {
    std::cerr << e.what() << (collected.text().empty() ? "" : ": " + collected.text()) << "\n";
    return nullptr;
  }
}

// The model's joints without an acceleration bound get 1.0 rad/s^2 in the
// timing, which is rarely the arm's real limit: say so, once per joint.
void noteFallbackAccelerationLimits(const moveit::core::RobotModel& model, const std::vector<std::string>& joints,
                                    std::size_t given_limits)
{
  if (given_limits == joints.size())
    return;
  for (const std::string& name : joints)
  {
    // Names the model lacks are the timing's to refuse.
    if (!model.hasJointModel(name))
      continue;
    const moveit::core::JointModel* joint = model.getJointModel(name);
    if (joint->getVariableCount() != 1 || joint->getVariableBounds(name).acceleration_bounded_)
      continue;
    std::cerr << "splinecheck: joint " << name
              << " has no acceleration limit in the model; the timing uses 1.0 rad/s^2 (give "
                 "robot_description_planning.joint_limits."
              << name << ".max_acceleration or --acceleration-limits)\n";
  }
}

int finish(int code)
{
  rclcpp::shutdown(nullptr, kShutdownReason);
  return code;
}

int run(int argc, char** argv)
{
  rclcpp::init(argc, argv);
  const std::vector<std::string> args = rclcpp::remove_ros_arguments(argc, argv);

  qor_robot::RokaeCubicSplineTiming::SegmentOptions options;
  options.velocity_scaling = 1.0;
  options.acceleration_scaling = 1.0;
  options.acceleration_limits.clear();
  options.max_link6_linear_velocity_mps = 0.0;
  options.max_link6_angular_velocity_radps = 0.0;
  options.tolerance = 0.01;
  options.max_iterations = 500;
  options.learning_rate = 0.3;
  options.optimize_time = true;
  options.target_constraint_ratio = 1.0;
  options.compression_iterations = 30;
  options.min_global_scale = 0.05;
  options.joint_initial_limit_ratio = 0.95;
  options.link_initial_limit_ratio = 0.95;
  options.min_dt_sec = 0.002;
  options.max_dt_sec = 10.0;
  options.samples_per_segment = 21;
  options.boundary_zero_velocity = true;
  options.fk_link = "link6";
  std::string group_name = "xm_group";
  std::string input_path;
  std::string output_path;

  const std::map<std::string, double*> double_options{
      {"--velocity-scaling", &options.velocity_scaling},
      {"--acceleration-scaling", &options.acceleration_scaling},
      {"--max-link6-linear-velocity", &options.max_link6_linear_velocity_mps},
      {"--max-link6-angular-velocity", &options.max_link6_angular_velocity_radps},
      {"--tolerance", &options.tolerance},
      {"--learning-rate", &options.learning_rate},
      {"--target-constraint-ratio", &options.target_constraint_ratio},
      {"--min-global-scale", &options.min_global_scale},
      {"--joint-initial-limit-ratio", &options.joint_initial_limit_ratio},
      {"--link-initial-limit-ratio", &options.link_initial_limit_ratio},
      {"--min-dt", &options.min_dt_sec},
      {"--max-dt", &options.max_dt_sec},
  };
  const std::map<std::string, std::int32_t*> int_options{
      {"--max-iterations", &options.max_iterations},
      {"--compression-iterations", &options.compression_iterations},
      {"--samples-per-segment", &options.samples_per_segment},
  };
  const std::map<std::string, bool*> bool_options{
      {"--optimize-time", &options.optimize_time},
      {"--boundary-zero-velocity", &options.boundary_zero_velocity},
  };
  const std::map<std::string, std::string*> text_options{
      {"--input", &input_path}, {"--output", &output_path}, {"--group", &group_name}, {"--fk-link", &options.fk_link}};

  for (std::size_t i = 1; i < args.size();)
  {
    const std::string& arg = args[i];
    const std::string value = i + 1 < args.size() ? args[i + 1] : std::string();
    if (arg == "--help" || arg == "-h")
    {
      printUsage();
      return finish(0);
    }
    if (const auto t = text_options.find(arg); t != text_options.end())
      *t->second = value;
    else if (const auto d = double_options.find(arg); d != double_options.end())
      *d->second = parseDouble(value, *d->second);
    else if (const auto n = int_options.find(arg); n != int_options.end())
      *n->second = parseInt(value, *n->second);
    else if (const auto b = bool_options.find(arg); b != bool_options.end())
      *b->second = parseBool(value, *b->second);
    else if (arg == "--acceleration-limits")
    {
      std::vector<double> limits;
      std::size_t start = 0;
      while (true)
      {
        const std::size_t comma = value.find(',', start);
        const std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        try
        {
          limits.push_back(std::stod(piece));
        }
        catch (const std::exception&)
        {
        }
        if (comma == std::string::npos)
          break;
        start = comma + 1;
      }
      options.acceleration_limits = limits;
    }
    else
    {
      ++i;
      continue;
    }
    i += 2;
  }

  if (input_path.empty() || output_path.empty())
  {
    printUsage();
    return finish(2);
  }
  if (options.samples_per_segment > kMaxSamplesPerSegment)
  {
    std::cerr << "--samples-per-segment " << options.samples_per_segment << " is beyond the bound of "
              << kMaxSamplesPerSegment << "\n";
    return finish(2);
  }
  if (options.max_iterations > kMaxIterations)
  {
    std::cerr << "--max-iterations " << options.max_iterations << " is beyond the bound of " << kMaxIterations
              << "\n";
    return finish(2);
  }

  auto node = rclcpp::Node::make_shared("splinecheck");
  node->declare_parameter("robot_description", std::string(""));
  node->declare_parameter("robot_description_semantic", std::string(""));
  const moveit::core::RobotModelPtr model = loadModelFromParameters(node);
  if (!model)
  {
    std::cerr << "failed to load RobotModel from robot_description parameters\n";
    return finish(3);
  }
  if (!model->hasJointModelGroup(group_name))
  {
    std::cerr << "joint model group not found: " << group_name << "\n";
    return finish(4);
  }
  const moveit::core::JointModelGroup* group = model->getJointModelGroup(group_name);

  // A directory opens as a stream on Linux and only fails on reading.
  std::error_code ignored;
  std::ifstream input;
  if (!std::filesystem::is_directory(input_path, ignored))
    input.open(input_path);
  if (!input.is_open())
  {
    std::cerr << "failed to open input: " << input_path << "\n";
    return finish(5);
  }
  trajectory_msgs::msg::JointTrajectory trajectory;
  try
  {
    trajectory = trajectoryFromJson(nlohmann::json::parse(input));
  }
  catch (const nlohmann::json::exception& e)
  {
    std::cerr << "invalid input " << input_path << ": " << e.what() << "\n";
    return finish(kExitInvalidInput);
  }
  catch (const InvalidInput& e)
  {
    std::cerr << "invalid input " << input_path << ": " << e.what() << "\n";
    return finish(kExitInvalidInput);
  }
  noteFallbackAccelerationLimits(*model, trajectory.joint_names, options.acceleration_limits.size());

  // The timing cannot be interrupted, so it runs on a worker while this
  // thread watches for the shutdown that rclcpp's SIGINT/SIGTERM handler
  // starts: a long run must still end promptly on Ctrl-C.
  auto timing = std::async(std::launch::async, [&trajectory, &model, group, &options]() {
    return qor_robot::RokaeCubicSplineTiming::retimeSegment(trajectory, 0, trajectory.points.size(), model, group,
                                                            options, {});
  });
  while (timing.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
  {
    if (!rclcpp::ok())
    {
      std::cerr << "splinecheck: stopped by a signal before the timing finished; nothing written\n";
      // The worker still reads the model and the trajectory: leave without
      // running destructors or waiting for it.
      std::_Exit(kExitInterrupted);
    }
  }
  qor_robot::RokaeCubicSplineTiming::SegmentResult result;
  try
  {
    result = timing.get();
  }
  catch (const std::exception& e)
  {
    std::cerr << "retiming failed: " << e.what() << "\n";
    return finish(kExitTimingError);
  }

  nlohmann::json out = nlohmann::json::object();
  out["success"] = result.success;
  out["message"] = result.message;
  out["debug"] = result.debug;
  out["trajectory"] = retimedTrajectoryToJson(trajectory);
  // Serialise first, so that the file is never left half written.
  const std::string text = out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  std::ofstream output(output_path, std::ios::out | std::ios::trunc);
  if (!output.is_open())
  {
    std::cerr << "failed to open output: " << output_path << "\n";
    return finish(6);
  }
  output << text;
  output.close();
  if (!output)
  {
    std::cerr << "failed to write output: " << output_path << "\n";
    return finish(6);
  }
  return finish(result.success ? 0 : 7);
}
}  // namespace

int main(int argc, char** argv)
{
  try
  {
    return run(argc, argv);
  }
  catch (const std::exception& e)
  {
    std::cerr << "splinecheck: " << e.what() << "\n";
    if (rclcpp::ok())
      rclcpp::shutdown(nullptr, kShutdownReason);
    return kExitStartupError;
  }
}
