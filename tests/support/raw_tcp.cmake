add_library(support_raw_tcp ${CMAKE_CURRENT_LIST_DIR}/raw_tcp.cc)
target_include_directories(support_raw_tcp PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_raw_tcp PUBLIC errors)
