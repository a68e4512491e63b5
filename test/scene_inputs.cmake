# The node's scene inputs while calls wait for move_group: the node,
# move_group, the simulated arm, cloud source and camera in one process.
target_link_libraries(zek_scene_inputs PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action
  geometric_shapes)
find_package(octomap REQUIRED)
target_link_libraries(zek_scene_inputs PRIVATE ${OCTOMAP_LIBRARIES})
target_include_directories(zek_scene_inputs SYSTEM PRIVATE ${OCTOMAP_INCLUDE_DIRS})
target_link_libraries(zek_scene_inputs PRIVATE tf2_ros)
