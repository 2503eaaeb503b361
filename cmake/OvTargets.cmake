# Nearly every source includes nlohmann-json and fmt through the JSON layer; parsing them
# took seconds per file. Each target precompiles them once (see also the ccache settings in
# the top CMakeLists.txt). Measured cold, without the compiler cache: on 2 cores they save about
# a tenth of the build, on 8 cores loading the large precompiled files costs more than they save
# (-DOV_PCH=OFF builds faster there). CI may have 2 cores, so they stay on.
option(OV_PCH "Precompile the widely included library headers" ON)
set(OV_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h>)
set(OV_TEST_PCH_HEADERS ${OV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# A precompiled header is 125 to 175 MB; one per target came to 4.7 GB. Targets that use the
# common header lists share one precompiled copy each, built by a host target of their own.
if(OV_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/ov_pch_host.cpp CONTENT "// Hosts the shared precompiled headers.\n")
  add_library(ov_pch_host OBJECT ${CMAKE_BINARY_DIR}/ov_pch_host.cpp)
  target_link_libraries(ov_pch_host PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(ov_pch_host PRIVATE ${OV_PCH_HEADERS})
  if(OV_BUILD_TESTS)
    add_library(ov_test_pch_host OBJECT ${CMAKE_BINARY_DIR}/ov_pch_host.cpp)
    target_link_libraries(ov_test_pch_host PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
    target_precompile_headers(ov_test_pch_host PRIVATE ${OV_TEST_PCH_HEADERS})
  endif()
endif()

# ov_precompile(<target> <header>...): the headers precompiled for the target, when OV_PCH is on.
function(ov_precompile target)
  if(NOT OV_PCH OR NOT ARGN)
    return()
  endif()
  # Every source of the target is compiled with the shared headers included first, so it takes
  # their libraries' definitions (fmt's FMT_SHARED) whether or not it uses them itself.
  if("${ARGN}" STREQUAL "${OV_PCH_HEADERS}")
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
    target_precompile_headers(${target} REUSE_FROM ov_pch_host)
  elseif(OV_BUILD_TESTS AND "${ARGN}" STREQUAL "${OV_TEST_PCH_HEADERS}")
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
    target_precompile_headers(${target} REUSE_FROM ov_test_pch_host)
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# ov_library(<name> SOURCES ... DEPS ... [PCH <header>...]): libs/<name> as target ov_<name>,
# public headers under include/ov/<name>. PCH replaces the default precompiled headers.
function(ov_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  add_library(ov_${name} STATIC ${A_SOURCES})
  target_include_directories(ov_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(ov_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(NOT DEFINED A_PCH)
    set(A_PCH ${OV_PCH_HEADERS})
  endif()
  ov_precompile(ov_${name} ${A_PCH})
endfunction()

# ov_test(<name> SOURCES ... DEPS ... [LABELS ...] [PCH <header>...]): one GoogleTest
# executable per library.
function(ov_test name)
  if(NOT OV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;PCH" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  # ov_test_support (testing/): the scratch folders every library's tests use.
  target_link_libraries(${name} PRIVATE ${A_DEPS} ov_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT DEFINED A_PCH)
    set(A_PCH ${OV_TEST_PCH_HEADERS})
  endif()
  ov_precompile(${name} ${A_PCH})
  # Parameterised cases are named by their suites' name generators; CMake's "pretty values"
  # would append the raw bytes of each case's parameters to those names.
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${A_LABELS}")
endfunction()
