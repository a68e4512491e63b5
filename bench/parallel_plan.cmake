# Through the node's service with move_group and the simulated arm, in the
# planner benchmarks' cluttered scene.
target_link_libraries(zek_bench_parallel_plan PRIVATE zek_sim move_group_node zek_arm_description)
target_include_directories(zek_bench_parallel_plan PRIVATE ${PROJECT_SOURCE_DIR}/test
  ${PROJECT_SOURCE_DIR}/platform/moveit_planners_ompl/test)
find_package(yaml-cpp REQUIRED)
target_link_libraries(zek_bench_parallel_plan PRIVATE yaml-cpp)
target_compile_definitions(zek_bench_parallel_plan PRIVATE ZEK_PLANNER_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/test/data")
