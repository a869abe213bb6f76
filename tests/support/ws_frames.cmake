add_library(support_ws_frames ${CMAKE_CURRENT_LIST_DIR}/ws_frames.cc)
target_include_directories(support_ws_frames PUBLIC ${PROJECT_SOURCE_DIR})
