# The block functions live in an internal header of the library's sources.
find_package(nlohmann_json 3 REQUIRED)
target_include_directories(zek_service_log_block PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_service_log_block PRIVATE nlohmann_json::nlohmann_json)
set_tests_properties(zek_service_log_block PROPERTIES TIMEOUT 600)
