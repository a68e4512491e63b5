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

# About how many seconds the long entries take (a clean clone's run on 2
# cores beside 6 busy ones). ctest starts the costliest first, from its own
# timing history once it has one (Testing/Temporary/CTestCostData.txt);
# these let a fresh build folder (a clean clone in CI) do the same, so no
# long entry starts near the end. Only the order uses them.
# (The demo's run sets its own, in demo/.)
set(_zek_test_costs
  zek_execution_shard2 420
  zek_arm_truth_EveryMotionActionAnswersByWhereTheArmIs 365
  zek_arm_truth 360
  zek_arm_truth_shard1 275
  zek_contact_end 260
  zek_arm_truth_EveryMotionActionRestsThroughDriverNoise 260
  zek_follow_joints_goal 200
  zek_scene_inputs 180
  zek_grasp_thrust 165
  zek_execution 155
  zek_motion_queue 150
  zek_move_group_restart 150
  zek_arm_rest_decision 140
  zek_scene_leftovers 135
  zek_force_approach_action 115
  zek_motion_queue_shard2 100
  zek_collision_manager 90
  zek_core_startup 75
  zek_motion_queue_shard1 70
  zek_scene_concurrency 70
  zek_movej_planning 65
  zek_motion_stop 65
  zek_camera_octree 60
  zek_execution_shard3 55
  zek_splinecheck 15
  zek_parallel_plan_storm 12)
# An entry that holds a core's slots (CORES above) starts only where that
# many slots are free at once. While the waiting entries keep the slots
# filled, ctest starts every one-slot entry that fits before it, so it would
# start once nearly all are done and end the run alone (a clean clone's run
# on 2 busy cores ended with the rest-decision table's 160 s). Such entries
# start first: their cost goes above every other entry's.
set(_zek_top_cost 0)
foreach(_cost IN LISTS _zek_test_costs)
  if(_cost MATCHES "^[0-9]+$" AND _cost GREATER _zek_top_cost)
    set(_zek_top_cost ${_cost})
  endif()
endforeach()
while(_zek_test_costs)
  list(POP_FRONT _zek_test_costs _test _cost)
  if(TEST ${_test})
    get_test_property(${_test} PROCESSORS _slots)
    if(_slots AND _slots GREATER 1)
      math(EXPR _cost "${_zek_top_cost} + ${_cost}")
    endif()
    set_tests_properties(${_test} PROPERTIES COST ${_cost})
  endif()
endwhile()
