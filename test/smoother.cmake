# The smoother's test times trajectories of the test arm.
target_link_libraries(zek_smoother PRIVATE zek_arm_description)
