# How the long tests share the machine (zek_test_schedule in the top
# CMakeLists.txt). The longest binaries wait on the simulated arm for minutes:
# their cases run in several entries beside each other. The tests that compute
# for most of their run hold a core's slots.
zek_test_schedule(zek_execution SHARDS 4)
zek_test_schedule(zek_motion_queue SHARDS 3)
zek_test_schedule(zek_arm_truth SHARDS 2)
zek_test_schedule(zek_arm_rest_decision CORES 1)
zek_test_schedule(zek_parallel_plan_storm CORES 1)
zek_test_schedule(zek_splinecheck CORES 1)

# About how many seconds the long entries take. ctest starts the costliest
# first, from its own timing history once it has one (Testing/Temporary/
# CTestCostData.txt); these let a fresh build folder (a clean clone in CI) do
# the same, so no long entry starts near the end. Only the order uses them.
# (The demo's run sets its own, in demo/.)
set(_zek_test_costs
  zek_arm_rest_decision 400
  zek_arm_truth_EveryMotionActionAnswersByWhereTheArmIs 320
  zek_execution_shard2 270
  zek_arm_truth_EveryMotionActionRestsThroughDriverNoise 240
  zek_arm_truth 290
  zek_contact_end 210
  zek_scene_inputs 160
  zek_grasp_thrust 150
  zek_arm_truth_shard1 130
  zek_motion_queue 115
  zek_force_approach_action 105
  zek_follow_joints_goal 100
  zek_collision_manager 100
  zek_execution 105
  zek_motion_queue_shard2 85
  zek_core_startup 70
  zek_scene_concurrency 65
  zek_camera_octree 65
  zek_move_group_restart 150
  zek_motion_stop 60
  zek_motion_queue_shard1 55
  zek_scene_leftovers 160)
while(_zek_test_costs)
  list(POP_FRONT _zek_test_costs _test _cost)
  if(TEST ${_test})
    set_tests_properties(${_test} PROPERTIES COST ${_cost})
  endif()
endwhile()
