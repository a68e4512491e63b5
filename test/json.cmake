# Reads the built values through the full JSON library.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(zek_json PRIVATE nlohmann_json::nlohmann_json)
