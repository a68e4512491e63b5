# ForceApproachPick against move_group and the simulated arm in one process.
target_include_directories(zek_force_approach_action PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_force_approach_action PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
set_tests_properties(zek_force_approach_action PROPERTIES TIMEOUT 900)
