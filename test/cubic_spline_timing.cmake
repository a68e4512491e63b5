# The timing tests run on the test arm.
target_link_libraries(zek_cubic_spline_timing PRIVATE zek_arm_description)
