# The camera's continuous path runs the node's surroundings in process
# (scene_environment.hpp), reads octrees and follows TF itself.
find_package(octomap REQUIRED)
target_link_libraries(zek_camera_octree PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes tf2_ros
  tf2_eigen ${OCTOMAP_LIBRARIES})
target_include_directories(zek_camera_octree SYSTEM PRIVATE ${OCTOMAP_INCLUDE_DIRS})
