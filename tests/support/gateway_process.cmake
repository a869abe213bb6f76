# Starting the real gateway binary from end-to-end tests.
add_library(support_gateway_process ${CMAKE_CURRENT_LIST_DIR}/gateway_process.cc)
target_include_directories(support_gateway_process PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_gateway_process PUBLIC support_process support_ws_client GTest::gtest)
target_compile_definitions(support_gateway_process
  PRIVATE KOLVANTA_BINARY="$<TARGET_FILE:kolvanta>")
add_dependencies(support_gateway_process kolvanta)

# An end-to-end test of the gateway binary: `name`.cc of the calling folder, linked with the
# further support libraries in ARGN.
function(add_gateway_test name)
  add_executable(${name} ${name}.cc)
  target_link_libraries(${name} support_gateway_process support_envelopes ${ARGN}
    GTest::gtest_main)
  gtest_discover_tests(${name})
endfunction()
