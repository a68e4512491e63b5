target_link_libraries(zek_scene_concurrency PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes
  tf2_ros)
find_package(octomap REQUIRED)
target_link_libraries(zek_scene_concurrency PRIVATE ${OCTOMAP_LIBRARIES})
target_include_directories(zek_scene_concurrency SYSTEM PRIVATE ${OCTOMAP_INCLUDE_DIRS})
