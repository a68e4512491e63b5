# Through the node's service with move_group and the simulated arm, in the
# planner benchmarks' cluttered scene.
target_link_libraries(zek_bench_parallel_plan PRIVATE zek_sim move_group_node zek_arm_description)
target_include_directories(zek_bench_parallel_plan PRIVATE ${PROJECT_SOURCE_DIR}/test
  ${PROJECT_SOURCE_DIR}/platform/moveit_planners_ompl/test)
