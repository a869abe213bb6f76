# Starting HAProxy (from the distribution) with examples/haproxy.cfg in front of gateways.
find_program(HAPROXY haproxy PATHS /usr/sbin /usr/local/sbin REQUIRED)
add_library(support_haproxy_process ${CMAKE_CURRENT_LIST_DIR}/haproxy_process.cc)
target_include_directories(support_haproxy_process PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_haproxy_process PUBLIC support_process GTest::gtest)
target_compile_definitions(support_haproxy_process PRIVATE KOLVANTA_HAPROXY="${HAPROXY}"
  KOLVANTA_HAPROXY_CONFIG="${PROJECT_SOURCE_DIR}/examples/haproxy.cfg")
