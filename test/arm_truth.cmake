# Motion answers judged by where the arm is, end to end against move_group and
# the simulated arm in one process, with scripted controller faults.
target_include_directories(zek_arm_truth PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_arm_truth PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
set_tests_properties(zek_arm_truth PROPERTIES TIMEOUT 1800)
