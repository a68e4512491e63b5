# The report builders are helpers of the library's own sources.
target_include_directories(zek_parallel_plan_reports PRIVATE ${PROJECT_SOURCE_DIR}/src)
