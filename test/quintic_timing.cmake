# The timing tests run on the test arm.
target_link_libraries(zek_quintic_timing PRIVATE zek_arm_description)
