# Runs the node's surroundings in process (scene_environment.hpp).
target_link_libraries(zek_scene_leftovers PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes tf2_ros)
