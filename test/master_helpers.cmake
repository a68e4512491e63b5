# The helpers live in an internal header of the library's sources.
find_package(nlohmann_json 3 REQUIRED)
target_include_directories(zek_master_helpers PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zek_master_helpers PRIVATE nlohmann_json::nlohmann_json)
