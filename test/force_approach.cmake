# The force approach's assembly is an internal step of the library's sources;
# its tests run on the test arm.
target_include_directories(zek_force_approach PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_force_approach PRIVATE zek_arm_description)
