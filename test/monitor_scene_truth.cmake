# The state monitor against misbehaving peers, in process: move_group (with
# its scripted attached-object queries), the simulated arm and sensors
# (scene_environment.hpp).
target_link_libraries(zek_monitor_scene_truth PRIVATE move_group_node zek_sim zek_arm_description geometric_shapes tf2_ros)
