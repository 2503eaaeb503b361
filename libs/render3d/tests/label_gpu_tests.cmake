# Read by CTest after the discovered tests of ov_render3d_tests: suites named Gpu... need a GPU.
foreach(test_name IN LISTS ov_render3d_tests_TESTS)
  if(test_name MATCHES "(^|/)Gpu")
    set_tests_properties("${test_name}" PROPERTIES LABELS gpu)
  endif()
endforeach()
