# Parallel planner: MoveIt planning pipelines on worker nodes of their own,
# whose parameters file is found in the package share directory through
# ament_index.
find_package(ament_index_cpp REQUIRED)
target_link_libraries(qor_zek_lib
  PUBLIC moveit_core moveit_ros_planning moveit_ros_planning_interface rclcpp
  PRIVATE ament_index_cpp::ament_index_cpp)
