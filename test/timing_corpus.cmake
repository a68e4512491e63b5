# The corpus runs on the test arm; its recorded outputs are in test/data.
target_link_libraries(zek_timing_corpus PRIVATE zek_arm_description)
