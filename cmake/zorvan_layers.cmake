# Layer libraries, each built from its list in zorvan_sources.cmake; arrows
# point down only: core <- cluster <- rl <- train.

set(ZORVAN_SRC ${PROJECT_SOURCE_DIR}/src)

# --- generated protocol code (gRPC services of simulators and remote skills)
file(GLOB ZORVAN_PROTOS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/proto/zorvan/*.proto)
set(ZORVAN_PROTO_OUT ${PROJECT_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${ZORVAN_PROTO_OUT}/zorvan)
set(ZORVAN_PROTO_SRCS)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
foreach(proto ${ZORVAN_PROTOS})
  get_filename_component(stem ${proto} NAME_WE)
  set(out_base ${ZORVAN_PROTO_OUT}/zorvan/${stem})
  add_custom_command(
    OUTPUT ${out_base}.pb.cc ${out_base}.pb.h ${out_base}.grpc.pb.cc ${out_base}.grpc.pb.h
    COMMAND protobuf::protoc
      --proto_path=${PROJECT_SOURCE_DIR}/proto
      --cpp_out=${ZORVAN_PROTO_OUT}
      --grpc_out=${ZORVAN_PROTO_OUT}
      --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
      ${proto}
    DEPENDS ${proto}
    COMMENT "Generating code for ${stem}.proto")
  list(APPEND ZORVAN_PROTO_SRCS ${out_base}.pb.cc ${out_base}.grpc.pb.cc)
endforeach()
add_library(zorvan_proto STATIC ${ZORVAN_PROTO_SRCS} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(zorvan_proto SYSTEM PUBLIC ${ZORVAN_PROTO_OUT})
target_link_libraries(zorvan_proto PUBLIC gRPC::grpc++ protobuf::libprotobuf)
target_compile_options(zorvan_proto PRIVATE -w)

include(${CMAKE_CURRENT_LIST_DIR}/zorvan_sources.cmake)

function(zorvan_layer name)
  string(TOUPPER ${name} upper)
  list(TRANSFORM ${upper}_SOURCES PREPEND ${ZORVAN_SRC}/${name}/ OUTPUT_VARIABLE srcs)
  add_library(${name} STATIC ${srcs} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${ZORVAN_SRC} ${PROJECT_BINARY_DIR}/generated)
endfunction()

configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${PROJECT_BINARY_DIR}/generated/zorvan_core/version.h)

zorvan_layer(zorvan_core)
target_link_libraries(zorvan_core PUBLIC
  zorvan_proto spdlog::spdlog fmt::fmt Threads::Threads Boost::boost
  PkgConfig::HIREDIS PkgConfig::MOSQUITTO PkgConfig::UUID CURL::libcurl ${CMAKE_DL_LIBS})

# The stream simulator node's sources live in zorvan_train's folder but use
# zorvan_core alone: a library of their own keeps libtorch out of the light
# simulator program. zorvan_train carries it on.
list(TRANSFORM ZORVAN_SIMNODE_SOURCES PREPEND ${ZORVAN_SRC}/zorvan_train/ OUTPUT_VARIABLE ZORVAN_SIMNODE_SRCS)
add_library(zorvan_simnode STATIC ${ZORVAN_SIMNODE_SRCS} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_link_libraries(zorvan_simnode PUBLIC zorvan_core)

zorvan_layer(zorvan_cluster)
target_link_libraries(zorvan_cluster PUBLIC zorvan_core)

# libtorch enters here. Its headers are heavy, so these layers share one
# precompiled header.
zorvan_layer(zorvan_rl)
target_link_libraries(zorvan_rl PUBLIC zorvan_cluster ${TORCH_LIBRARIES} PkgConfig::OPENBLAS)
target_precompile_headers(zorvan_rl PRIVATE <torch/torch.h>)
# The fused policy-network kernels: element-wise loops that must vectorise
# (-fno-trapping-math lets the compiler select instead of branch,
# -fno-math-errno lets sqrt vectorise, -fopenmp-simd reads the loops' simd
# pragmas without an OpenMP runtime, -ffp-contract=fast lets the AVX2 and
# AVX-512 sets fuse multiply-adds). No -march: fused_kernels.cpp compiles
# each instruction set's kernels under its own target pragma and picks one
# at run time, so the binaries run on any x86-64.
set_source_files_properties(${ZORVAN_SRC}/zorvan_rl/fused_kernels.cpp ${ZORVAN_SRC}/zorvan_rl/fused_mlp.cpp
  ${ZORVAN_SRC}/zorvan_rl/fused_learner.cpp
  PROPERTIES COMPILE_OPTIONS "-O3;-fno-trapping-math;-fno-math-errno;-fopenmp-simd;-ffp-contract=fast"
  SKIP_PRECOMPILE_HEADERS ON)

zorvan_layer(zorvan_train)
target_link_libraries(zorvan_train PUBLIC zorvan_rl zorvan_simnode onnx onnx_proto
  ${OpenCV_LIBS} yaml-cpp CURL::libcurl OpenSSL::SSL OpenSSL::Crypto PkgConfig::HTTPLIB PkgConfig::SQLITE3)
target_include_directories(zorvan_train PUBLIC ${PROJECT_SOURCE_DIR}/examples)
target_include_directories(zorvan_train SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
target_precompile_headers(zorvan_train REUSE_FROM zorvan_rl)

# Examples: simulators, teachers and agents compiled into the binaries.
list(TRANSFORM ZORVAN_EXAMPLE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/examples/ OUTPUT_VARIABLE ZORVAN_EXAMPLE_SRCS)
add_library(zorvan_examples STATIC ${ZORVAN_EXAMPLE_SRCS} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(zorvan_examples PUBLIC ${PROJECT_SOURCE_DIR}/examples)
target_link_libraries(zorvan_examples PUBLIC zorvan_core)

list(TRANSFORM ZORVAN_APP_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/apps/zorvan/ OUTPUT_VARIABLE ZORVAN_APP_SRCS)
add_executable(zorvan ${ZORVAN_APP_SRCS})
# Examples register themselves from static initialisers; keep every object.
target_link_libraries(zorvan PRIVATE zorvan_train CLI11::CLI11
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,zorvan_examples>")
target_precompile_headers(zorvan REUSE_FROM zorvan_rl)

# `zorvan-sim`, beside `zorvan`: a simulator node or server without libtorch
# (tens of MiB resident instead of about 165). `zorvan sim …` execs it, so
# building `zorvan` builds it too.
list(TRANSFORM ZORVAN_SIM_APP_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/apps/zorvan/ OUTPUT_VARIABLE ZORVAN_SIM_APP_SRCS)
add_executable(zorvan-sim ${ZORVAN_SIM_APP_SRCS})
target_link_libraries(zorvan-sim PRIVATE zorvan_simnode CLI11::CLI11
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,zorvan_examples>")
add_dependencies(zorvan zorvan-sim)

if(ZORVAN_BUILD_TESTS)
  enable_testing()
  include(cmake/zorvan_tests.cmake)
endif()
if(ZORVAN_BUILD_BENCH)
  include(cmake/zorvan_bench.cmake)
endif()
