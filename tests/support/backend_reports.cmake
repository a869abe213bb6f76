# Asking the test backend directly for its reports of held calls.
add_library(support_backend_reports ${CMAKE_CURRENT_LIST_DIR}/backend_reports.cc)
target_include_directories(support_backend_reports PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(support_backend_reports PUBLIC backend_proto)
