# One benchmark binary per file under bench/.
find_package(benchmark REQUIRED)
find_package(nlohmann_json QUIET)
file(GLOB ZORVAN_BENCH_SRCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
foreach(src ${ZORVAN_BENCH_SRCS})
  get_filename_component(stem ${src} NAME_WE)
  add_executable(bench_${stem} ${src})
  target_link_libraries(bench_${stem} PRIVATE zorvan_train benchmark::benchmark
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,zorvan_examples>")
  if(nlohmann_json_FOUND)
    target_link_libraries(bench_${stem} PRIVATE nlohmann_json::nlohmann_json)
  endif()
  target_precompile_headers(bench_${stem} REUSE_FROM zorvan_rl)
endforeach()
