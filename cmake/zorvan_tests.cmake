# One test binary per layer folder under tests/ (tests mirror src/).
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB_RECURSE ZORVAN_TEST_SUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
add_library(zorvan_test_support STATIC ${ZORVAN_TEST_SUPPORT} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(zorvan_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
# cpp-httplib is Debian's compiled library (TLS on), found in the top-level list.
target_link_libraries(zorvan_test_support PUBLIC zorvan_core GTest::gtest)
target_link_libraries(zorvan_test_support PRIVATE PkgConfig::HTTPLIB)
# Private to test_support.cpp: the paths reach tests through zorvan_binary()
# and source_dir(), so no other translation unit's command names the build
# folder (build folders of other checkouts then share compiler caches).
target_compile_definitions(zorvan_test_support PRIVATE
  ZORVAN_BINARY="$<TARGET_FILE:zorvan>" ZORVAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

function(zorvan_test_suite layer link)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${layer}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${layer}_tests ${srcs})
  target_link_libraries(${layer}_tests PRIVATE ${link} zorvan_test_support GTest::gtest_main GTest::gmock
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,zorvan_examples>")
  if(NOT layer STREQUAL "zorvan_core" AND NOT layer STREQUAL "zorvan_cluster")
    target_precompile_headers(${layer}_tests REUSE_FROM zorvan_rl)
  endif()
  # Process tests run the built binary (ZORVAN_BINARY): building a suite
  # builds it too, in every build folder and preset.
  add_dependencies(${layer}_tests zorvan)
  gtest_discover_tests(${layer}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

zorvan_test_suite(zorvan_core zorvan_core)
zorvan_test_suite(zorvan_cluster zorvan_cluster)
zorvan_test_suite(zorvan_rl zorvan_rl)
zorvan_test_suite(zorvan_train zorvan_train)
