add_library(support_descriptors ${CMAKE_CURRENT_LIST_DIR}/descriptors.cc)
target_include_directories(support_descriptors PUBLIC ${PROJECT_SOURCE_DIR})
