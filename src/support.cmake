# Shared support (conversions, JSON shapes, timers, visualization node): ROS
# messages, rclcpp and MoveIt types appear in its public headers; the full
# JSON library stays private (the headers only forward-declare it).
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(nlohmann_json 3 REQUIRED)

target_link_libraries(qor_zek_lib
  PUBLIC
    Eigen3::Eigen
    rclcpp
    builtin_interfaces::interfaces
    std_msgs::interfaces
    geometry_msgs::interfaces
    trajectory_msgs::interfaces
    visualization_msgs::interfaces
    moveit_msgs::interfaces
    moveit_core
    moveit_ros_planning_interface
  PRIVATE
    nlohmann_json::nlohmann_json)
