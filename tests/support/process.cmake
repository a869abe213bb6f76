add_library(support_process ${CMAKE_CURRENT_LIST_DIR} / process.cc)
    target_include_directories(support_process PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(support_process PUBLIC errors Threads::Threads)
