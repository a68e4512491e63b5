# The state monitor's tests run the node's surroundings in process: move_group,
# the simulated arm and sensors (scene_environment.hpp).
target_link_libraries(zek_state_monitor PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes tf2_ros)
