# The node against move_group and the simulated arm in one process.
if(TARGET zek_master_lifecycle)
  target_include_directories(zek_master_lifecycle PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zek_master_lifecycle PRIVATE zek_sim move_group_node zek_arm_description
    rclcpp_action)
  set_tests_properties(zek_master_lifecycle PROPERTIES TIMEOUT 600)
endif()
