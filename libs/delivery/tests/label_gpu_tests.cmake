# Read by CTest after the discovered tests of ov_delivery_tests: the suites that render on a GPU
# (named Gpu...) carry the label gpu, like the GPU layer's own tests.
foreach(test_name IN LISTS ov_delivery_tests_TESTS)
  if(test_name MATCHES "(^|/)Gpu")
    set_tests_properties("${test_name}" PROPERTIES LABELS gpu)
  endif()
endforeach()
