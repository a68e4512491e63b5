# The candidate logic lives in an internal header of the library's sources;
# the goal-state checks run on the test arm.
find_package(nlohmann_json 3 REQUIRED)
target_include_directories(zek_link6_candidates PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_link6_candidates PRIVATE nlohmann_json::nlohmann_json zek_arm_description)
