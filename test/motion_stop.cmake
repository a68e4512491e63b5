# The node against move_group and the simulated arm in one process.
if(TARGET zek_motion_stop)
  target_include_directories(zek_motion_stop PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zek_motion_stop PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
  set_tests_properties(zek_motion_stop PROPERTIES TIMEOUT 600)
endif()
