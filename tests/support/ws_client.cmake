add_library(support_ws_client ${CMAKE_CURRENT_LIST_DIR} / ws_client.cc)
    target_include_directories(support_ws_client PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(
            support_ws_client PUBLIC errors support_ws_frames netio Boost::boost Threads::Threads)
