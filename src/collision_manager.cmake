# Robot state and planning scene (state monitor, collision manager): MoveIt's
# scene monitor and interfaces, TF, octomap, PCL (point clouds, through the
# ROS 2 pcl_conversions package), Assimp (tool meshes) and ament_index (their
# package paths). The public headers carry only message types and forward
# declarations; PCL and octomap headers stay in the octomap source.
find_package(octomap REQUIRED)
find_package(assimp REQUIRED)
find_package(ament_index_cpp REQUIRED)

target_link_libraries(qor_zek_lib
  PUBLIC
    rclcpp
    sensor_msgs::interfaces
    std_msgs::interfaces
    std_srvs::interfaces
    shape_msgs::interfaces
    octomap_msgs::interfaces
    moveit_msgs::interfaces
    nimbulon_protocol::interfaces
    nimbulon_zek_protocol::interfaces
    moveit_core
    moveit_ros_planning
    moveit_ros_planning_interface
    tf2_ros
  PRIVATE
    geometric_shapes
    octomap_msgs_conversions
    pcl_conversions
    ${OCTOMAP_LIBRARIES}
    assimp::assimp
    ament_index_cpp::ament_index_cpp)

# The scene benchmark runs the in-process surroundings of the tests
# (test/scene_environment.hpp); bench/ is configured after this directory,
# hence the deferred call (top-level scope: only cached variables there).
function(zek_scene_configure_benchmark)
  if(TARGET zek_bench_scene)
    find_package(octomap REQUIRED)
    target_link_libraries(zek_bench_scene PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes tf2_ros
      tf2_eigen ${OCTOMAP_LIBRARIES})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zek_scene_configure_benchmark)
