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
