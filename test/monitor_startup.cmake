# The monitor's start-up runs in the node's surroundings (scene_environment.hpp).
target_link_libraries(zek_monitor_startup PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes tf2_ros)
