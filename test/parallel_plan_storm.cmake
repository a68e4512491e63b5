# Four clients storming the service while the scene changes; meant to end
# well within a minute, the bound is for a loaded machine.
target_link_libraries(zek_parallel_plan_storm PRIVATE sensor_msgs::interfaces)
set_tests_properties(zek_parallel_plan_storm PROPERTIES TIMEOUT 300)
