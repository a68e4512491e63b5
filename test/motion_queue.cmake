# Motions queued behind another, end to end against move_group and the
# simulated arm in one process.
target_include_directories(zek_motion_queue PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_motion_queue PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
set_tests_properties(zek_motion_queue PROPERTIES TIMEOUT 900)
