# The rest criterion is an internal header of the library's sources; the
# driver shapes are the simulated driver's (header only, no ROS).
target_include_directories(zek_arm_rest_decision PRIVATE ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/platform/sim/include)
# The error-rate tables compute for about two and a half minutes on one core
# of a quiet machine (the suite's share of their decisions), ten times that
# in a sanitizer build: the time-out leaves it that.
set_tests_properties(zek_arm_rest_decision PROPERTIES TIMEOUT 1800)
