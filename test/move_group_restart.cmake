# A move_group that restarts gets the node's scene back: the node, move_group
# and the simulated arm in one process.
target_link_libraries(zek_move_group_restart PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
target_include_directories(zek_move_group_restart PRIVATE ${PROJECT_SOURCE_DIR}/platform/moveit_planners_ompl/test)
