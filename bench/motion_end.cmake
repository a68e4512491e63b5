# The node against move_group and the simulated arm in one process.
if(TARGET zek_bench_motion_end)
  target_include_directories(zek_bench_motion_end PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/test)
  target_link_libraries(zek_bench_motion_end PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
endif()
