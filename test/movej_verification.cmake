# The joint move's path check on the test arm; the helpers of the library's
# own sources.
target_include_directories(zek_movej_verification PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_movej_verification PRIVATE zek_arm_description)
