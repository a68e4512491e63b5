# Through the node's planning member with move_group and the simulated arm.
target_link_libraries(zek_bench_force_approach_plan PRIVATE zek_sim move_group_node zek_arm_description)
target_include_directories(zek_bench_force_approach_plan PRIVATE ${PROJECT_SOURCE_DIR}/test)
