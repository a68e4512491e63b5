# The planning node on a model rooted below base_link, against move_group and
# the simulated arm in one process.
if(TARGET zek_candidate_frames)
  set_tests_properties(zek_candidate_frames PROPERTIES TIMEOUT 300)
endif()
