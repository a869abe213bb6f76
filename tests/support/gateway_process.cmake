# Starting the real gateway binary from end-to-end tests.
add_library(support_gateway_process ${CMAKE_CURRENT_LIST_DIR}/gateway_process.cc)
target_include_directories(support_gateway_process PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_gateway_process PUBLIC support_process support_ws_client GTest::gtest)
target_compile_definitions(support_gateway_process PRIVATE KOLVANTA_BINARY="$<TARGET_FILE:kolvanta>")
add_dependencies(support_gateway_process kolvanta)
