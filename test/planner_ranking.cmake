# Parses the trace text with the full JSON library.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(zek_planner_ranking PRIVATE nlohmann_json::nlohmann_json)
