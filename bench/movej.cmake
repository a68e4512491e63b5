# The node against move_group and the simulated arm in one process, in the
# planning benchmarks' cluttered scene.
target_link_libraries(zek_bench_movej PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
target_include_directories(zek_bench_movej PRIVATE ${PROJECT_SOURCE_DIR}/test
  ${PROJECT_SOURCE_DIR}/platform/moveit_planners_ompl/test)
