# Motion answers judged by where the arm is, end to end against move_group and
# the simulated arm in one process, with scripted controller faults.
target_include_directories(zek_arm_truth PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_arm_truth PRIVATE zek_sim move_group_node zek_arm_description rclcpp_action)
# The two longest tables run as ctest entries of their own, beside the rest.
get_test_property(zek_arm_truth ENVIRONMENT _arm_truth_env)
set(_arm_truth_long
  ArmTruth.EveryMotionActionAnswersByWhereTheArmIs
  ArmTruthDriverNoise.EveryMotionActionRestsThroughDriverNoise)
list(JOIN _arm_truth_long ":" _arm_truth_long_filter)
set_tests_properties(zek_arm_truth PROPERTIES TIMEOUT 1800
  ENVIRONMENT "${_arm_truth_env};GTEST_FILTER=-${_arm_truth_long_filter}")
foreach(_case IN LISTS _arm_truth_long)
  string(REGEX REPLACE "^.*\\." "" _part ${_case})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test/wd/zek_arm_truth_${_part})
  add_test(NAME zek_arm_truth_${_part} COMMAND zek_arm_truth --gtest_color=no
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/test/wd/zek_arm_truth_${_part})
  set_tests_properties(zek_arm_truth_${_part} PROPERTIES TIMEOUT 1800
    ENVIRONMENT "${_arm_truth_env};GTEST_FILTER=${_case}")
endforeach()
