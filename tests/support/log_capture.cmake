add_library(support_log_capture ${CMAKE_CURRENT_LIST_DIR}/log_capture.cc)
target_include_directories(support_log_capture PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_log_capture PUBLIC logging)
