# The collision manager's tests run the node's surroundings in process
# (scene_environment.hpp) and read octrees.
find_package(octomap REQUIRED)
target_link_libraries(zek_collision_manager PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes tf2_ros
  octomap_msgs_conversions
  ${OCTOMAP_LIBRARIES})
target_include_directories(zek_collision_manager SYSTEM PRIVATE ${OCTOMAP_INCLUDE_DIRS})
target_include_directories(zek_collision_manager PRIVATE ${PROJECT_SOURCE_DIR}/src)
