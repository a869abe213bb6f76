# Starting the demo backend from the tests of the demo.
add_library(support_demo_backend_process ${CMAKE_CURRENT_LIST_DIR}/demo_backend_process.cc)
target_include_directories(support_demo_backend_process PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_demo_backend_process PUBLIC support_process GTest::gtest)
target_compile_definitions(support_demo_backend_process
  PRIVATE KOLVANTA_DEMO_BACKEND="$<TARGET_FILE:demo_backend>")
add_dependencies(support_demo_backend_process demo_backend)
