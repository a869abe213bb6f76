# The test backend executable and the helper that starts, stops and restarts it from tests.
find_package(absl CONFIG REQUIRED)
add_executable(test_backend ${CMAKE_CURRENT_LIST_DIR}/test_backend.cc)
target_link_libraries(test_backend backend_serve absl::synchronization)
# It answers with status codes outside gRPC's StatusCode enum on purpose.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/test_backend.cc PROPERTIES COMPILE_OPTIONS -fno-sanitize=enum)

add_library(test_backend_support INTERFACE)
target_include_directories(test_backend_support INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(test_backend_support INTERFACE KOLVANTA_TEST_BACKEND="$<TARGET_FILE:test_backend>")
add_dependencies(test_backend_support test_backend)
