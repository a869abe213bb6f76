# The gateway beside a test backend with its admin listener on.
add_library(support_admin_gateway ${CMAKE_CURRENT_LIST_DIR}/admin_gateway.cc)
target_include_directories(support_admin_gateway PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_admin_gateway PUBLIC support_gateway_process test_backend_support
  GTest::gtest)
