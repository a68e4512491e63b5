# Contact ends judged end to end against move_group and the simulated arm in
# one process, with scripted controllers and simulated contact.
target_include_directories(zek_contact_end PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_contact_end PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
set_tests_properties(zek_contact_end PROPERTIES TIMEOUT 900)
