# Against move_group and the simulated arm in one process; reaches the node's
# internal helpers.
target_link_libraries(zek_force_approach_plan PRIVATE zek_sim move_group_node zek_arm_description)
target_include_directories(zek_force_approach_plan PRIVATE ${PROJECT_SOURCE_DIR}/src)
set_tests_properties(zek_force_approach_plan PROPERTIES TIMEOUT 900)
