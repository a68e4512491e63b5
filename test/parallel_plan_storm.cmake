# Four clients storming the service while the scene changes; meant to end
# well within a minute, the bound is for a loaded machine.
target_link_libraries(zek_parallel_plan_storm PRIVATE zek_sim move_group_node zek_arm_description
  sensor_msgs::interfaces)
set_tests_properties(zek_parallel_plan_storm PROPERTIES TIMEOUT 300)
